#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "net/http/handler.hpp"
#include "net/io/stream.hpp"
#include "support/process.hpp"
#include "support/stdout_capture.hpp"

/// Shared pieces of the client-side and proxy tests: an io_context with
/// threads, real upstream programs, in-memory request bodies and a recording
/// response writer.
namespace kestle::testing::client {

using kestle::testing::StdoutCapture;

using namespace std::chrono_literals;

/// An io_context run by `threads` threads for the duration of a test.
class IoThreads {
 public:
  explicit IoThreads(int threads = 2);
  ~IoThreads();
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  /// Runs `task` on a fresh strand and waits for its result at most `limit`;
  /// a task that does not finish in time aborts the test binary (it may still
  /// use the test's objects).
  template <class T>
  T Run(asio::awaitable<T> task, std::chrono::milliseconds limit = 30s) {
    auto future = asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) abortOnTimeout();
    return future.get();
  }

  /// Starts `task` on a fresh strand; `Wait` collects its result.
  template <class T>
  std::future<T> Spawn(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
  }
  template <class T>
  T Wait(std::future<T>& future, std::chrono::milliseconds limit = 30s) {
    if (future.wait_for(limit) != std::future_status::ready) abortOnTimeout();
    return future.get();
  }

 private:
  [[noreturn]] static void abortOnTimeout();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

/// The Python upstream of tests/net/client/upstream.py, on a free port.
class PyUpstream {
 public:
  /// Plain HTTP, or TLS with the given pair.
  PyUpstream();
  PyUpstream(const std::string& cert, const std::string& key);
  int port() const { return port_; }
  Process& process() { return *process_; }
  /// False when python3 is missing (the test has then been skipped or failed).
  bool ok() const { return port_ > 0; }

 private:
  void start(std::vector<std::string> args);
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

/// nghttpd serving `docroot` on a free port: cleartext with prior knowledge,
/// or TLS (ALPN h2) with the given pair. `extra` adds options (--echo-upload).
class Nghttpd {
 public:
  Nghttpd(const std::string& docroot, std::vector<std::string> extra = {}, const std::string& cert = "",
          const std::string& key = "");
  int port() const { return port_; }
  bool ok() const { return port_ > 0; }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

/// Whether the Debian python3 exists (the upstream needs it).
bool HavePython();

/// Skips the test without python3, except in CI where it fails.
#define KESTLE_REQUIRE_PYTHON()                                                  \
  do {                                                                           \
    if (!::kestle::testing::client::HavePython()) {                              \
      if (::kestle::testing::InCI()) FAIL() << "required tool missing: python3"; \
      GTEST_SKIP() << "python3 not installed";                                   \
    }                                                                            \
  } while (0)
extern const char* const kPython;

/// Waits until a TCP connect to 127.0.0.1:port succeeds, at most `limit`.
bool WaitListening(int port, std::chrono::milliseconds limit = 10s);

/// The byte pattern the Python upstream sends: byte i is i % 251.
std::string Pattern(std::size_t n);
/// Hex SHA-256 of bytes.
std::string Sha256(std::string_view bytes);

/// A request or response body held in memory, handed out `chunk` bytes at a
/// time; with `fail_after` it fails once that many bytes were read.
class StringBody final : public net::http::BodyReader {
 public:
  explicit StringBody(std::string data, std::size_t chunk = 16384, std::optional<std::size_t> fail_after = {});
  asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override;
  const net::http::Fields& Trailers() const override { return trailers_; }
  net::http::Fields& trailers() { return trailers_; }
  std::size_t read() const { return pos_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::optional<std::size_t> fail_after_;
  std::size_t pos_ = 0;
  net::http::Fields trailers_;
};

/// A body that never ends: each read waits on a timer that is never due, so
/// only cancellation ends it. Counts reads started and finished.
class EndlessBody final : public net::http::BodyReader {
 public:
  asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override;
  const net::http::Fields& Trailers() const override { return trailers_; }
  int started = 0;
  int finished = 0;

 private:
  net::http::Fields trailers_;
};

/// Reads a body to its end; the error of the first failing read otherwise.
asio::awaitable<Result<std::string>> ReadAll(net::http::BodyReader& body);

/// A TCP-backed io::Stream (the client side of a hijacked connection).
class SocketStream final : public net::io::Stream {
 public:
  explicit SocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer) override;
  asio::awaitable<Result<void>> WriteAll(std::span<const char> bytes) override;
  void Close() override;

 private:
  asio::ip::tcp::socket socket_;
};

/// A response writer that records what a handler sends. Thread-safe reads
/// of the record for the test thread; `WaitFor` waits for a condition.
class RecordingWriter final : public net::http::ResponseWriter {
 public:
  explicit RecordingWriter(asio::io_context& io) : io_(io) {}

  net::http::Fields& Header() override { return header_; }
  asio::awaitable<Result<void>> WriteHeader(int status) override;
  asio::awaitable<Result<void>> Write(std::span<const char> bytes) override;
  asio::awaitable<Result<void>> Flush() override;
  asio::awaitable<Result<void>> Finish(const net::http::Fields* trailers) override;
  void Abort() override;
  bool HeaderSent() const override { return status_ != 0; }
  asio::awaitable<Result<std::unique_ptr<net::io::Stream>>> Hijack() override;

  /// Makes every Write fail (a client that went away).
  void FailWrites() { fail_writes_ = true; }
  /// Runs `f` on the handler's thread at every Flush and Finish, when
  /// output would go to the client.
  void OnOutput(std::function<void()> f) { on_output_ = std::move(f); }

  int status() const;
  net::http::Fields headers() const;
  std::string body() const;
  /// The body as it stood at the last Flush.
  std::string flushed() const;
  bool finished() const;
  bool aborted() const;
  net::http::Fields trailers() const;
  /// The test's end of a hijacked connection (after Hijack ran).
  std::optional<asio::ip::tcp::socket> TakeClientSocket();

  /// Waits until `pred` holds for this writer, at most `limit`.
  ::testing::AssertionResult WaitFor(const std::function<bool(const RecordingWriter&)>& pred,
                                     std::chrono::milliseconds limit = 10s) const;

 private:
  void changed();
  asio::io_context& io_;
  net::http::Fields header_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int status_ = 0;
  net::http::Fields sent_headers_;
  std::string body_;
  std::string flushed_;
  bool finished_ = false;
  bool aborted_ = false;
  bool fail_writes_ = false;
  std::function<void()> on_output_;
  net::http::Fields trailers_;
  std::optional<asio::ip::tcp::socket> client_socket_;
};

}  // namespace kestle::testing::client
