#pragma once

#include <utility>

#include "common/asio.hpp"

namespace kestle::net::io {

/// Waits until a read on `socket` would not block: bytes, the end of the
/// stream or a socket error are there (the read that follows reports them).
/// Nothing is consumed. Completes with (error_code); see `WaitFailed` for
/// which codes end the wait.
///
/// The waits here follow a read that found nothing, or start while the peer
/// is not expected to send (a request in flight). A readiness wait costs one
/// system call (Asio re-registers the descriptor with epoll); a one-byte
/// MSG_PEEK receive would cost one that nearly always fails at once, and a
/// second one when the bytes come.
template <class Token>
auto AsyncWaitReadable(asio::ip::tcp::socket& socket, Token&& token) {
  return socket.async_wait(asio::socket_base::wait_read, std::forward<Token>(token));
}

/// The same wait for a coroutine: `co_await` gives (error_code).
inline auto AsyncWaitReadable(asio::ip::tcp::socket& socket) {
  return AsyncWaitReadable(socket, asio::as_tuple(asio::use_awaitable));
}

/// True when a readiness wait ended without the socket being readable:
/// cancelled or closed. Other errors (a reset) are for the read to report.
inline bool WaitFailed(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace kestle::net::io
