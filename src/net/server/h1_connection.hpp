#pragma once

#include <memory>
#include <string>

#include "common/asio.hpp"
#include "net/http/handler.hpp"
#include "net/server/limits.hpp"

namespace kestle::net::server {

class Watchdog;

/// The bounds a connection is served under: its server's limits and head
/// budget, both outliving the connection.
struct ConnectionBounds {
  const Limits& limits;
  HeadBudget& budget;
};

/// Limits of the HTTP/1.1 server side.
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

/// Serves HTTP/1.1 requests on one connection (keep-alive, pipelining,
/// streamed bodies both ways, chunked encoding with trailers, Expect:
/// 100-continue, HEAD, protocol switch through `Hijack`) until the client or
/// the handler ends it, or a deadline of `bounds` passes (the connection is
/// then closed). Malformed or ambiguous requests are answered with
/// 400, 431, 501 or 505 and the connection is closed; nothing of them reaches
/// the handler. When the client goes away while the handler runs, the
/// handler's coroutine is cancelled. `deadline` enforces the deadlines; it
/// is the connection's own (the handshake's, on TLS), made on the
/// connection's strand and disarmed. `Stream` is `ssl::TlsStream` or
/// `PlainStream`; run on the connection's strand.
///
/// A connection idle for `Limits::park` with nothing buffered is parked: the
/// call returns, and a readiness wait on the socket keeps the stream, the
/// remote address and `deadline` (still armed for the rest of the idle time)
/// until the next request serves them again from a new coroutine, or the
/// deadline or the server closes the stream. The server's `bounds` must
/// outlive the connection, parked or not.
template <class Stream>
asio::awaitable<void> ServeHttp1(std::shared_ptr<Stream> stream, http::Handler& handler, std::string remote_addr,
                                 ConnectionBounds bounds, std::unique_ptr<Watchdog> deadline);

}  // namespace kestle::net::server
