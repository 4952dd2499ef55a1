#pragma once

#include "common/asio.hpp"

namespace kestle::net::io {

/// Waits until a read on `socket` would not block: bytes, the end of the
/// stream or a socket error are there (the read that follows reports them).
/// Nothing is consumed. Fails only with operation_aborted (cancelled or
/// closed) or bad_descriptor.
///
/// Asio's async_wait re-registers the descriptor with epoll (EPOLL_CTL_MOD)
/// on every call; a one-byte MSG_PEEK receive is tried at once instead and
/// otherwise waits on the registration the socket already has.
asio::awaitable<boost::system::error_code> WaitReadable(asio::ip::tcp::socket& socket);

}  // namespace kestle::net::io
