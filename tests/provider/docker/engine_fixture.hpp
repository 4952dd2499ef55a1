#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/stop_signal.hpp"
#include "model/model.hpp"
#include "provider/docker/docker_provider.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/stdout_capture.hpp"

/// Helpers for tests against a real Docker Engine: the private test engine,
/// the docker CLI, per-test networks and containers, the console log and an
/// in-process run of the Docker provider.
namespace kestle::provider::docker::testing {

using namespace std::chrono_literals;
using kestle::testing::CommandResult;

/// The image every test container runs: a static busybox serving /www with
/// httpd on port 80. The second name marks the same image as a Traefik image.
inline constexpr const char* kTestImage = "kestle-test-busybox:latest";
inline constexpr const char* kTraefikTestImage = "kestle-test-traefik:latest";

/// The private engine's state folder; its socket is <folder>/docker.sock.
std::string EngineDir();
/// "unix://<folder>/docker.sock".
std::string EngineHost();
/// Empty when the private engine answers; otherwise why it does not.
const std::string& EngineProblem();
/// Starts an engine with the test script in `dir`; empty on success, else the script's output.
std::string StartEngine(const std::string& dir, const std::map<std::string, std::string>& env = {});
/// Stops the engine of `dir`.
void StopEngine(const std::string& dir);

/// Runs the docker CLI (no shell) against the engine at `host` (default: the test engine).
CommandResult Docker(const std::vector<std::string>& args, const std::string& host = EngineHost(),
                     std::chrono::milliseconds timeout = 60s);

/// Sets DOCKER_HOST and the other Docker client variables for the test's
/// lifetime (unset when not given) and restores them afterwards. Set before
/// any thread reads them.
class DockerEnv : public kestle::testing::ScopedEnv {
 public:
  explicit DockerEnv(const std::map<std::string, std::string>& values)
      : ScopedEnv({"DOCKER_HOST", "DOCKER_API_VERSION", "DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY"}, values) {}
  DockerEnv(std::initializer_list<std::pair<const std::string, std::string>> values)
      : DockerEnv(std::map<std::string, std::string>(values)) {}
};

/// One test's network and containers on an engine; everything is removed when
/// it goes out of scope.
class Sandbox {
 public:
  explicit Sandbox(std::string host = EngineHost());
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& network() const { return network_; }

  struct ContainerOptions {
    std::map<std::string, std::string> labels;
    bool on_network = true;  ///< attach to the sandbox network (else to no network at all)
    std::string image = kTestImage;
    std::vector<std::string> extra;  ///< more `docker run` options (--expose 8080, -v a:b ...)
  };
  /// Starts a container (detached) and returns its name; fails the test when docker does.
  std::string Run(const std::string& prefix, ContainerOptions options);
  /// Starts a container without waiting for docker to finish; `Finish` waits for all of them.
  void RunAsync(const std::string& prefix, ContainerOptions options);
  void FinishAsync();
  /// Stops a container (it stays listed with docker ps -a only).
  void Stop(const std::string& name);
  /// The container's address on the sandbox network.
  std::string Address(const std::string& name);

 private:
  std::vector<std::string> runArgs(const std::string& name, const ContainerOptions& options) const;

  std::string host_;
  std::string network_;
  std::vector<std::string> containers_;
  std::vector<std::unique_ptr<kestle::testing::Process>> pending_;
};

using kestle::testing::StdoutCapture;

/// `DockerProvider::Run` on an io_context of its own (two threads), with
/// every message it sends collected in arrival order.
class ProviderRun {
 public:
  explicit ProviderRun(const std::string& network);
  /// Fires the stop signal, expects `Run` to return within 5 s, then ends the threads.
  ~ProviderRun();
  ProviderRun(const ProviderRun&) = delete;
  ProviderRun& operator=(const ProviderRun&) = delete;

  DockerProvider& provider() { return provider_; }
  StopSignal& stop() { return stop_; }

  /// Waits until at least `count` messages have been sent.
  ::testing::AssertionResult WaitForMessages(std::size_t count, std::chrono::milliseconds timeout = 15s);
  /// Waits until a message from the `from`-th on satisfies `pred`; returns it.
  std::optional<model::Message> WaitForMessage(const std::function<bool(const model::Message&)>& pred,
                                               std::chrono::milliseconds timeout = 15s, std::size_t from = 0);
  std::vector<model::Message> Messages() const;
  /// Waits until `Run` has returned.
  bool WaitFinished(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<asio::io_context> ioc_;
  StopSignal stop_;
  DockerProvider provider_;
  std::unique_ptr<model::MessageQueue> queue_;
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::Message> messages_;
  bool finished_ = false;
};

/// Runs a coroutine on an io_context of its own and returns its result;
/// nothing when it has not finished within `timeout`.
template <class T>
std::optional<T> RunFor(asio::awaitable<T> op, std::chrono::milliseconds timeout = 30s) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ioc;
  std::optional<T> out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
        auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) out.emplace(std::move(std::get<0>(r)));
      },
      asio::detached);
  ioc.run();
  return out;
}

/// Runs a coroutine without a result; false when it has not finished within `timeout`.
inline bool RunFor(asio::awaitable<void> op, std::chrono::milliseconds timeout = 30s) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
        auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
        done = r.index() == 0;
      },
      asio::detached);
  ioc.run();
  return done;
}

/// Routes as sorted lines "[~]<host><path> -> <target>[ strip][ h2c] (<source>, <container>)",
/// where "~" marks a host pattern.
std::vector<std::string> RouteLines(const std::vector<model::Route>& routes);

}  // namespace kestle::provider::docker::testing

/// Fails in CI and skips elsewhere when the private test engine is not there.
#define KESTLE_REQUIRE_ENGINE()                                                               \
  do {                                                                                        \
    const std::string& problem = ::kestle::provider::docker::testing::EngineProblem();        \
    if (!problem.empty()) {                                                                   \
      if (::kestle::testing::InCI()) FAIL() << "Docker test engine unavailable: " << problem; \
      GTEST_SKIP() << "Docker test engine unavailable: " << problem;                          \
    }                                                                                         \
  } while (0)
