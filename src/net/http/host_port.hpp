#pragma once

#include <optional>
#include <string>
#include <string_view>

/// "host:port" texts, written and split the same way everywhere: listen
/// addresses, upstream keys, Host headers and remote addresses.
namespace kestle::net::http {

/// "host:port", or "[host]:port" when the host contains ":" (an IPv6 literal).
std::string JoinHostPort(std::string_view host, int port);

/// The two parts of a "host:port" text.
struct HostPort {
  std::string_view host;  ///< without brackets
  std::string_view port;  ///< may be empty ("host:")
};

/// Splits "host:port" or "[host]:port". None when the text has no port, has
/// more than one ":" outside brackets, or has brackets out of place.
std::optional<HostPort> SplitHostPort(std::string_view text);

}  // namespace kestle::net::http
