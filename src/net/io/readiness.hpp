#pragma once

#include <utility>

#include "common/asio.hpp"

namespace kestle::net::io {

/// Waits until a read on `socket` would not block: bytes, the end of the
/// stream or a socket error are there (the read that follows reports them).
/// Nothing is consumed; `scratch` receives a copy of the next byte and must
/// live until the wait completes. Completes with (error_code, size_t); see
/// `WaitFailed` for which codes end the wait.
///
/// Asio's async_wait re-registers the descriptor with epoll (EPOLL_CTL_MOD)
/// on every call; a one-byte MSG_PEEK receive is tried at once instead and
/// otherwise waits on the registration the socket already has.
template <class Token>
auto AsyncWaitReadable(asio::ip::tcp::socket& socket, char& scratch, Token&& token) {
  return socket.async_receive(asio::buffer(&scratch, 1), asio::socket_base::message_peek, std::forward<Token>(token));
}

/// The same wait for a coroutine: `co_await` gives (error_code, size_t).
inline auto AsyncWaitReadable(asio::ip::tcp::socket& socket, char& scratch) {
  return AsyncWaitReadable(socket, scratch, asio::as_tuple(asio::use_awaitable));
}

/// True when a readiness wait ended without the socket being readable:
/// cancelled or closed. Other errors (a reset) are for the read to report.
inline bool WaitFailed(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace kestle::net::io
