#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "net/http/fields.hpp"
#include "net/io/stream.hpp"

/// The HTTP layer's one interface over HTTP/1.1 and HTTP/2: handlers see a
/// `Request` and a `ResponseWriter` and never know which protocol carries them.
namespace kestle::net::http {

/// A streamed message body (a request body on the server side, a response
/// body on the client side).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  /// Reads up to `buffer.size()` bytes; 0 means the body is complete (and
  /// `Trailers` is valid). An error means the body was cut short (peer reset,
  /// connection closed before the declared end, malformed chunking, cancelled):
  /// it must never be mistaken for a clean end.
  virtual asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) = 0;
  /// Trailer fields received after the body; empty until the body is complete.
  virtual const Fields& Trailers() const = 0;
  /// Whether the next `Read` can be answered from what already arrived (more
  /// bytes, the end or an error) without waiting for the peer. A copier that
  /// coalesces output pushes it on when this is false, so nothing is held
  /// back while the peer is slow. The default says no.
  virtual bool Ready() const { return false; }
  /// Gives up on the rest of the body: whoever produces it releases what it
  /// holds for it (a client-side transport stops sending the request body and
  /// drops or resets its upstream connection). Returns once the producer no
  /// longer uses anything of the caller's, so call it before destroying a body
  /// that was not read to its end or to an error. The default does nothing.
  virtual asio::awaitable<void> Close() { co_return; }
};

/// An incoming request, owned by the server connection for the duration of
/// the handler call.
struct Request {
  std::string method;
  /// The request target as received (HTTP/2: the :path pseudo-header).
  std::string target;
  /// The path as it travelled (escaped), without the query.
  std::string raw_path;
  /// The path with percent-escapes decoded.
  std::string path;
  /// The query after "?", without it; empty when absent or empty.
  std::string raw_query;
  /// The Host header (HTTP/2: :authority, else Host); may be empty.
  std::string host;
  /// The header fields, names canonical; Host is not among them.
  Fields headers;
  /// The client connection's remote address as "ip:port" ("[v6]:port").
  std::string remote_addr;
  /// 10 for HTTP/1.0, 11 for HTTP/1.1, 20 for HTTP/2.
  int version = 11;
  /// The declared body length; -1 when unknown (chunked or HTTP/2 without content-length).
  std::int64_t content_length = 0;
  /// The body; never null (an empty body reads 0 at once).
  BodyReader* body = nullptr;

  /// The Host up to its first ":", the name that routing compares byte for byte.
  std::string_view HostName() const { return std::string_view(host).substr(0, host.find(':')); }
};

/// Writes the answer to one request. Methods are called from the handler's
/// coroutine only. Over HTTP/1.1 it drives the connection's serializer; over
/// HTTP/2 it feeds the stream and respects flow control.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  /// The header fields of the response; changes after the head was sent have no effect.
  virtual Fields& Header() = 0;

  /// Sends the status line and headers (a Content-Length in `Header()` declares
  /// the body length; without it HTTP/1.1 uses chunked encoding, except where
  /// the status forbids a body). Interim statuses (1xx other than 101) may be
  /// sent before the final one.
  virtual asio::awaitable<Result<void>> WriteHeader(int status) = 0;

  /// Writes body bytes (sending a 200 head first when none was sent). Bytes
  /// may sit in the connection's output buffer until `Flush` or the end.
  virtual asio::awaitable<Result<void>> Write(std::span<const char> bytes) = 0;

  /// Pushes buffered bytes to the client now.
  virtual asio::awaitable<Result<void>> Flush() = 0;

  /// Ends the response, with trailer fields if given (HTTP/1.1 sends them only
  /// with chunked encoding).
  virtual asio::awaitable<Result<void>> Finish(const Fields* trailers = nullptr) = 0;

  /// Ends the response as failed after part of it was sent: HTTP/1.1 closes the
  /// connection without the final chunk, HTTP/2 resets the stream. The client
  /// never sees a clean end.
  virtual void Abort() = 0;

  /// True once the head has been sent.
  virtual bool HeaderSent() const = 0;

  /// HTTP/1.1 only: after a 101 head was sent, takes over the client
  /// connection (bytes the server read past the request come first). The
  /// server does not use the connection afterwards. HTTP/2 returns an error.
  virtual asio::awaitable<Result<std::unique_ptr<io::Stream>>> Hijack() = 0;
};

/// Serves requests. Implementations are shared by all connections and must be
/// safe for concurrent calls. When the client goes away (connection closed,
/// stream reset), the server emits cancellation on the handler coroutine's
/// cancellation slot, so pending upstream operations end with operation_aborted.
/// The server runs every handler through `InvokeHandler`: cancellation arrives
/// as error values, never as exceptions.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> Serve(Request& req, ResponseWriter& w) = 0;
};

/// Runs `handler` for one request the way both server protocols do. The
/// coroutine it runs in takes cancellation as error values from here on
/// (operations end with operation_aborted instead of throwing), so a handler
/// still logs, counts and answers after its client went away, and everything
/// it awaits (the reverse proxy, the transports) relies on that. Returns false
/// when the handler threw.
asio::awaitable<bool> InvokeHandler(Handler& handler, Request& req, ResponseWriter& w);

/// Writes a complete plain-text answer: the status, Content-Type
/// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", no other
/// Content-Length than the message's, body the message and a line feed.
asio::awaitable<void> WritePlainError(ResponseWriter& w, int status, std::string_view message);

}  // namespace kestle::net::http
