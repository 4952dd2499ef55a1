#pragma once

// An in-process server on a loopback port with a handler that shows what the
// server hands to handlers, for tests that drive it with real clients.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http/handler.hpp"
#include "net/server/server.hpp"
#include "support/files.hpp"

namespace kestle::testing {

/// Answers by path:
///   /hello      "hello\n" with a Content-Length
///   /fields     a 103 with a Link field, then "ok" under fields a server must not write as given:
///               framing and connection fields, a name outside the token set, a value with CR LF
///   /thread     a number that tells the serving thread from the others
///   /echo       the request body back, streamed, with the request's facts in X-* headers
///   /big?n=N    N bytes of a repeating pattern, streamed without a length
///   /abort      part of a body, flushed, then Abort
///   /trailers   a body and the trailer X-Checksum
///   /wait       waits until cancelled and counts the cancellation
///   /ws         with an upgrade request: 101, then echoes bytes on the taken-over connection
///   /sse        "data: 1\n\n", flushed, then waits until cancelled
/// Every request is recorded as "METHOD target".
class TestHandler : public net::http::Handler {
 public:
  asio::awaitable<void> Serve(net::http::Request& req, net::http::ResponseWriter& w) override;

  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::atomic<int> cancelled{0};
  std::atomic<int> waiting{0};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

/// Two io_contexts, each run by a thread of its own, as the program runs
/// one per core: servers spread their connections over both.
class Pool {
 public:
  Pool();
  ~Pool();
  /// The first context (listeners, helpers of the test).
  asio::io_context& context() { return *contexts_[0]; }
  net::io::Contexts contexts() { return net::io::Contexts({contexts_[0].get(), contexts_[1].get()}, true); }

 private:
  std::unique_ptr<net::io::WorkerContext> contexts_[2];
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

/// A test CA and a certificate for "test.local" and "*.test.local".
struct Certs {
  Certs();
  TempDir dir;
  std::string ca() const { return dir / "ca.pem"; }
  std::string cert() const { return dir / "test.local.pem"; }
  std::string key() const { return dir / "test.local-key.pem"; }
};

/// Starts a TLS server (h2 and http/1.1) or a plain one on 127.0.0.1:0.
std::shared_ptr<net::server::Server> StartTestServer(
    Pool& pool, net::http::Handler& handler, const Certs* certs,
    const net::server::Limits& limits = net::server::Limits::Default());

/// `curl` arguments that reach `port` on 127.0.0.1 under the name "app.test.local".
std::string CurlBase(const Certs& certs, int port);

/// Waits until `condition` holds, at most `timeout`.
::testing::AssertionResult Eventually(const std::function<bool()>& condition,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kestle::testing
