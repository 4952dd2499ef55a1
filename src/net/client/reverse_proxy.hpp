#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "net/http/handler.hpp"
#include "net/http/transport.hpp"

namespace kestle::net::client {

/// What one reverse-proxy pass asks of its user. One object per request;
/// every method is called from the request's coroutine.
class ReverseProxyHooks {
 public:
  virtual ~ReverseProxyHooks() = default;
  /// Turns the outgoing copy of `in` into the request to send: sets scheme,
  /// host, port and target, and may change headers (forwarding headers are
  /// the user's). Runs before the hop-by-hop fields are removed. The client's
  /// header fields are already in `out.headers` (`in.headers` is empty).
  virtual void Rewrite(const http::Request& in, http::UpstreamRequest& out) = 0;
  /// The upstream's status line and headers arrived (also a 101), before
  /// anything of the answer reaches the client. The answer waits for this
  /// call: it notes what it needs (the status, the time taken) and leaves
  /// slower work to `OnAnswered`.
  virtual void OnResponse(const http::UpstreamResponse& response) = 0;
  /// Called once after `OnResponse`: when the answer's head has been handed
  /// to the client (a small answer with all of its body), before a read of
  /// the body that may have to wait for the upstream, or when the answer
  /// ends without either. The place for bookkeeping that the client need not
  /// wait for.
  virtual void OnAnswered() {}
  /// No answer could be obtained (or a protocol switch was invalid); nothing
  /// was sent to the client yet. Must answer the client.
  virtual asio::awaitable<void> OnError(http::ResponseWriter& w, const Error& error) = 0;
  /// Reading the client's request body failed (malformed chunking, a body
  /// cut short) and no answer was obtained: the fault is the client's, not
  /// the upstream's. Must answer the client; the default answers 400.
  virtual asio::awaitable<void> OnClientError(http::ResponseWriter& w, const Error& error);
};

/// Forwards one request through `transport` and streams the answer back:
///
/// - the outgoing copy carries the client's method, headers (moved out of
///   `req.headers`, split `Cookie` fields joined with "; ") and body; after `Rewrite` the hop-by-hop fields
///   go, `Te: trailers` is kept when the client's `Te` listed it, and an
///   upgrade keeps `Connection: Upgrade` and its `Upgrade`;
/// - the answer's status and fields pass on without hop-by-hop fields (its
///   announced trailer names are announced again), the body is streamed and
///   flushed after every write when it has no declared length or is an event
///   stream, otherwise whenever nothing more of it has arrived yet (so a slow
///   upstream's bytes are never held back), and trailers follow it; a failure mid-body aborts the client's
///   response so it never looks complete;
/// - after a 101 whose protocol matches the request's, the client connection
///   is taken over and joined byte for byte with the upstream one until
///   either side closes.
///
/// Returns when the answer or the joined connection is finished. Call it from
/// a handler run by `InvokeHandler` (its executor a strand, cancellation
/// taken as error values); cancellation of that coroutine (the client went
/// away) ends the upstream request.
asio::awaitable<void> ServeReverseProxy(http::Transport& transport, ReverseProxyHooks& hooks, http::Request& req,
                                        http::ResponseWriter& w);

}  // namespace kestle::net::client
