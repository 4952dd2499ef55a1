#pragma once

#include <string_view>

#include "common/asio.hpp"
#include "net/http/handler.hpp"

namespace kestle::api {

/// Sends a complete answer: `Content-Length` set to the body's size, the
/// status with the header fields already set on `w`, the body, the end. A
/// client gone away is no failure of ours: write errors end it quietly.
asio::awaitable<void> WriteAnswer(net::http::ResponseWriter& w, int status, std::string_view body);

}  // namespace kestle::api
