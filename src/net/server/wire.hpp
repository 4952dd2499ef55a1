#pragma once

#include <string>
#include <string_view>

#include "common/asio.hpp"

/// Small pieces both server protocols share.
namespace kestle::net::server {

/// The reason phrase of a status code ("OK", "Not Found"; "" when unknown).
std::string_view StatusText(int status);

/// The current time as an HTTP date ("Tue, 15 Nov 1994 08:12:31 GMT"),
/// formatted at most once per second per thread.
std::string_view HttpDate();

/// "ip:port", or "[ip]:port" for IPv6; IPv4-mapped IPv6 addresses are shown as IPv4.
std::string RemoteAddress(const asio::ip::tcp::endpoint& endpoint);

}  // namespace kestle::net::server
