#pragma once

#include <memory>
#include <string>

#include "common/asio.hpp"
#include "net/http/handler.hpp"
#include "net/server/limits.hpp"
#include "net/ssl/tls_stream.hpp"

namespace kestle::net::server {

/// HTTP/2 settings the server announces.
inline constexpr std::uint32_t kMaxConcurrentStreams = 250;
inline constexpr std::uint32_t kMaxHeaderListSize = 1024 * 1024;

/// Serves HTTP/2 on a TLS connection that negotiated "h2": each stream runs
/// the handler in a coroutine of its own on the connection's strand, with
/// streamed bodies both ways under flow control, trailers, 100-continue,
/// RST_STREAM for `Abort` and GOAWAY on protocol errors. A stream reset by
/// the client (or the connection ending) cancels its handler coroutine.
/// Streams over the advertised limits (250 concurrent, 1 MiB of headers) are
/// reset. A connection without an open stream for `limits.idle` is ended
/// with GOAWAY. Run on the connection's strand.
asio::awaitable<void> ServeHttp2(std::shared_ptr<ssl::TlsStream> stream, http::Handler& handler,
                                 std::string remote_addr, const Limits& limits);

}  // namespace kestle::net::server
