#pragma once

#include <memory>

#include "common/asio.hpp"
#include "net/http/fields.hpp"
#include "net/http/handler.hpp"
#include "net/http/transport.hpp"
#include "router/router.hpp"
#include "stats/collector.hpp"

/// The reverse proxy handler: every request for a host other than the
/// dashboard's is resolved through the router and forwarded to its target.
namespace kestle::proxy {

/// Respells the WebSocket header names that the header store keeps in
/// canonical form ("Sec-Websocket-Key") the way the WebSocket protocol writes
/// them ("Sec-WebSocket-Key"): Key, Version, Extensions, Protocol and Accept.
/// Values are unchanged. Applied to requests going upstream only.
void RestoreWebSocketHeaderCase(net::http::Fields& headers);

/// Forwards requests to the targets of their routes: the pooled transport
/// (HTTP/1.1, or HTTP/2 when an https upstream offers it) for ordinary routes,
/// cleartext HTTP/2 for routes marked H2C. Writes one console request line and
/// one statistics record per request: for a proxied answer once its head (a
/// small answer whole) has gone to the client, with the time until the
/// upstream's head arrived; before the answer when no route or no upstream
/// answer exists. Answers 404 "No route for <host>" and 502 "Upstream
/// unreachable: <target>" / "Invalid target URL".
///
/// Holds no per-request state: one instance serves every connection
/// concurrently. The router and collector must outlive it.
class Handler final : public net::http::Handler {
 public:
  /// Builds both transports; their pools and HTTP/2 connections run on
  /// `executor` (the process's io_context).
  Handler(router::Router& router, stats::Collector& stats, const asio::any_io_executor& executor);
  /// With the transports given: `transport` for ordinary routes, `h2c` for H2C ones.
  Handler(router::Router& router, stats::Collector& stats, std::unique_ptr<net::http::Transport> transport,
          std::unique_ptr<net::http::Transport> h2c);
  ~Handler() override;

  /// Serves one request. Runs on the connection's strand; cancellation of the
  /// calling coroutine (the client went away) ends the upstream request.
  asio::awaitable<void> Serve(net::http::Request& req, net::http::ResponseWriter& w) override;

 private:
  router::Router& router_;
  stats::Collector& stats_;
  std::unique_ptr<net::http::Transport> transport_;
  std::unique_ptr<net::http::Transport> h2c_transport_;
};

}  // namespace kestle::proxy
