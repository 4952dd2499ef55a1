#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "net/http/fields.hpp"
#include "net/http/handler.hpp"
#include "net/io/stream.hpp"

/// The client side: transports send one request to an upstream and return
/// the response head with a streamed body. The reverse proxy only sees this
/// interface.
namespace kestle::net::http {

/// One request towards an upstream.
struct UpstreamRequest {
  std::string method;
  /// "http" or "https" (lower case): decides TLS for the pooled transport.
  std::string scheme;
  /// Where to connect: host name or IP literal (without brackets) and port
  /// (the caller fills in the scheme's default port).
  std::string host;
  std::uint16_t port = 0;
  /// The request target to send: escaped path, then "?" and the query when present.
  std::string target;
  /// The Host header (HTTP/2: :authority) to send.
  std::string host_header;
  /// The header fields to send as they are (hop-by-hop fields already removed
  /// by the caller, except Connection/Upgrade for an upgrade and Te).
  Fields headers;
  /// The body source; null for none. `content_length` -1 means unknown (chunked).
  BodyReader* body = nullptr;
  std::int64_t content_length = 0;
};

/// The upstream's answer: available once the status line and headers arrived.
struct UpstreamResponse {
  int status = 0;
  Fields headers;
  /// The declared body length, -1 when unknown.
  std::int64_t content_length = -1;
  /// The body stream; an error from it means the upstream failed mid-body.
  std::unique_ptr<BodyReader> body;
  /// For a 101 answer over HTTP/1.1: the upstream connection, handed over whole.
  std::unique_ptr<io::Stream> upgraded;
};

/// Sends requests to upstreams. Shared by all requests; safe for concurrent use.
/// Cancellation of the calling coroutine (the client went away) ends a pending
/// connect, send or receive, and a body still being read. The caller's
/// coroutine must take cancellation as error values, as handlers run by the
/// server (`InvokeHandler`) do.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::awaitable<Result<UpstreamResponse>> RoundTrip(UpstreamRequest& req) = 0;
};

}  // namespace kestle::net::http
