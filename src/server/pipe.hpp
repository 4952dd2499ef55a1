#pragma once

#include <string_view>

#include "common/asio.hpp"

namespace kestle::server {

/// Hands a raw client connection to another TCP endpoint: connects to
/// `target` (no time limit of its own), writes the `peeked` bytes first, then
/// copies both ways until either side ends, when both connections close. When
/// the target cannot be reached, or the peeked bytes cannot be written, the
/// connections are closed and nothing is logged. `peeked` must stay valid
/// until the call returns.
asio::awaitable<void> PipeToTarget(asio::ip::tcp::socket client, std::string_view peeked,
                                   asio::ip::tcp::endpoint target);

}  // namespace kestle::server
