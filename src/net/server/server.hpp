#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "net/http/handler.hpp"
#include "net/http/host_port.hpp"
#include "net/io/contexts.hpp"
#include "net/server/limits.hpp"
#include "net/ssl/context.hpp"

namespace kestle::net::server {

/// A listening HTTP server: plain HTTP/1.1, or TLS with HTTP/2 or HTTP/1.1 as
/// ALPN decides. Each accepted connection runs on the server's io_contexts in
/// turn, on an executor of its own (`Contexts::NextConnection`); the
/// listening socket is on the first.
/// Handshakes, request heads and idle connections are bounded in time, and
/// unfinished request heads together in memory, by the server's `Limits`;
/// requests in flight and connections taken over are not.
class Server : public std::enable_shared_from_this<Server> {
 public:
  /// Opens the listening socket (address reuse on; port 0 picks a free one).
  /// With `tls` the server speaks TLS and owns the context; without it, plain
  /// HTTP/1.1. `handler` must outlive the server.
  static Result<std::shared_ptr<Server>> Listen(net::io::Contexts contexts, const asio::ip::tcp::endpoint& endpoint,
                                                http::Handler& handler, ssl::SslCtxPtr tls = nullptr,
                                                const Limits& limits = Limits::Default());

  /// Starts accepting. `on_error` is called (once, from a pool thread) when
  /// accepting fails for good; never for `Close`. `on_notice` is told of a
  /// burst of temporary accept failures (out of descriptors, say) at its
  /// first failure and again when accepting works again, with a ready text.
  void Serve(std::function<void(const Error&)> on_error = {}, std::function<void(std::string_view)> on_notice = {});

  /// Closes the listener and every open connection at once (also connections
  /// taken over after a protocol switch). Safe from any thread; idempotent.
  void Close();

  /// The address the listener is bound to.
  asio::ip::tcp::endpoint LocalEndpoint() const { return local_; }

  /// The TLS context (null for plain servers).
  SSL_CTX* tls() const { return tls_.get(); }

  /// The bounds its connections are served under.
  const Limits& limits() const { return limits_; }
  /// The head bytes its connections hold beyond their allowance, together.
  HeadBudget& headBudget() { return head_budget_; }

  /// Keeps `object` alive as long as the server (for a handler made for it).
  void Own(std::shared_ptr<void> object) { owned_ = std::move(object); }

  /// Number of open connections (for tests and diagnostics).
  std::size_t ConnectionCount() const;

  /// Tracks one open connection; unregisters when destroyed.
  class Registration {
   public:
    Registration(std::shared_ptr<Server> server, std::uint64_t id) : server_(std::move(server)), id_(id) {}
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    std::shared_ptr<Server> server_;
    std::uint64_t id_;
  };

  /// Registers a close action for a connection; runs it at once when the
  /// server is already closed.
  std::unique_ptr<Registration> Track(std::function<void()> close);

 private:
  Server(net::io::Contexts contexts, http::Handler& handler, ssl::SslCtxPtr tls, const Limits& limits);
  /// Holds `self` in its frame: the loop keeps the server alive even when
  /// every other owner is gone before it first runs.
  asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self, std::function<void(const Error&)> on_error,
                                   std::function<void(std::string_view)> on_notice);

  net::io::Contexts contexts_;  // advanced by the accept loop only
  http::Handler& handler_;
  ssl::SslCtxPtr tls_;
  const Limits limits_;
  HeadBudget head_budget_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint local_;
  std::shared_ptr<void> owned_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  // Most connections open at once since memory was last given back, and
  // whether a spike is still being released.
  std::size_t peak_ = 0;
  bool draining_ = false;
  static constexpr std::size_t kTrimMargin = 64;
  std::unordered_map<std::uint64_t, std::function<void()>> connections_;
};

/// Parses a listen address: "host:port", "[v6]:port" or ":port" (every
/// interface, IPv6 and IPv4). A host that is not an IP literal is resolved.
Result<asio::ip::tcp::endpoint> ParseListenAddress(std::string_view address);

/// Listen addresses are joined as every "host:port" text is.
using http::JoinHostPort;

}  // namespace kestle::net::server
