/*
 * Helpers for the HTTP client tests: a thread pool running one io_context, launchers for a Python
 * upstream script and nghttpd that learn their listening port, byte patterns and SHA-256 digests
 * for checking bodies, scripted request bodies, a socket-backed stream, and RecordingWriter, which
 * records everything a handler sends as a response. RecordingWriter guards its state with mu_ and
 * notifies cv_ on every change, so a test thread can block in WaitFor while handler coroutines run
 * on the IoThreads pool. A launcher leaves its port unassigned when its process does not come up.
 */
#include "net/client/client_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "support/files.hpp"

namespace kestle::testing::client {

const char* const kPython = "/usr/bin/python3";

// The work guard keeps run() from returning while no handlers are queued, so every thread stays
// alive until the destructor.
IoThreads::IoThreads(int threads) : work_(io_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

// The guard is dropped first and stop() follows, so run() returns even with handlers still
// pending; only then can the threads be joined.
IoThreads::~IoThreads() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

// Flushes stderr before std::abort so the message is not lost when the process is killed.
void IoThreads::abortOnTimeout() {
  std::fprintf(stderr, "test task did not finish in time; aborting\n");
  std::fflush(stderr);
  std::abort();
}

bool HavePython() { return std::filesystem::exists(kPython); }

// Probes by connecting, which the server sees as a short connection. A fresh socket is used for
// each try, with a 20 ms pause between tries, until the deadline passes.
bool WaitListening(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::io_context io;
  while (std::chrono::steady_clock::now() < deadline) {
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

PyUpstream::PyUpstream() { start({}); }

PyUpstream::PyUpstream(const std::string& cert, const std::string& key) { start({"--tls", cert, key}); }

// Without python3 nothing starts and port_ keeps its initial value. The script path becomes the
// first argument, ahead of any "--tls cert key".
void PyUpstream::start(std::vector<std::string> args) {
  if (!HavePython()) return;
  args.insert(args.begin(), std::string(KESTLE_SOURCE_DIR) + "/tests/net/client/upstream.py");
  process_ = std::make_unique<Process>(kPython, Process::Options{.args = args});
  if (!process_->WaitForStdout("READY ", 15s)) return;
  // The line is complete once the port's digits are followed by a newline.
  for (int i = 0; i < 100; ++i) {
    const auto out = process_->Stdout();
    const auto at = out.find("READY ");
    const auto end = out.find('\n', at);
    if (end != std::string::npos) {
      port_ = std::stoi(out.substr(at + 6, end - at - 6));
      return;
    }
    process_->WaitForStdout("\n", 100ms);
  }
}

Nghttpd::Nghttpd(const std::string& docroot, std::vector<std::string> extra, const std::string& cert,
                 const std::string& key) {
  const int port = FreePort();
  std::vector<std::string> args = {"-d", docroot};
  args.insert(args.end(), extra.begin(), extra.end());
  // nghttpd takes positional arguments after the options: without TLS it gets "--no-tls PORT", and
  // with TLS it gets "PORT KEY CERT". Entries in extra go before these.
  if (cert.empty()) {
    args.push_back("--no-tls");
    args.push_back(std::to_string(port));
  } else {
    args.push_back(std::to_string(port));
    args.push_back(key);
    args.push_back(cert);
  }
  process_ = std::make_unique<Process>("nghttpd", Process::Options{.args = args});
  // port_ is set only once a TCP connect to the port succeeds, so a process that never listens
  // leaves it unassigned.
  if (WaitListening(port)) port_ = port;
}

std::string Pattern(std::size_t n) {
  std::string out(n, '\0');
  // Byte i is i % 251, so the pattern repeats every 251 bytes; byte 251 is 0 again and byte 252 is
  // 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 produces a 32-byte digest, which becomes 64 lowercase hex characters.
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

StringBody::StringBody(std::string data, std::size_t chunk, std::optional<std::size_t> fail_after)
    : data_(std::move(data)), chunk_(chunk), fail_after_(fail_after) {}

// Each read returns at most chunk_ bytes and never crosses fail_after_. With 10 bytes of data,
// chunk 4 and fail_after 6, the reads return 4, then 2, then the error. Without fail_after_,
// reading at the end returns 0.
asio::awaitable<Result<std::size_t>> StringBody::Read(std::span<char> buffer) {
  if (fail_after_ && pos_ >= *fail_after_) co_return Fail("client body failed");
  std::size_t n = std::min({buffer.size(), chunk_, data_.size() - pos_});
  if (fail_after_) n = std::min(n, *fail_after_ - pos_);
  std::memcpy(buffer.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

// The timer's expiry is the largest time point, so the wait ends only through cancellation.
// as_tuple turns that cancellation into a value instead of an exception, which lets the code count
// it in finished and return the error.
asio::awaitable<Result<std::size_t>> EndlessBody::Read(std::span<char>) {
  ++started;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  ++finished;
  co_return Fail("request body read canceled");
}

// Reads until a read returns 0 and passes the first error through unchanged.
asio::awaitable<Result<std::string>> ReadAll(net::http::BodyReader& body) {
  std::string out;
  std::vector<char> buffer(20000);
  for (;;) {
    auto n = co_await body.Read(buffer);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return out;
    out.append(buffer.data(), *n);
  }
}

asio::awaitable<Result<std::size_t>> SocketStream::ReadSome(std::span<char> buffer) {
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
  // End of file becomes a zero-byte read, the end-of-stream signal that ReadAll-style loops stop
  // on.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return Fail(ec.message());
  co_return n;
}

asio::awaitable<Result<void>> SocketStream::WriteAll(std::span<const char> bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(ec.message());
  co_return Result<void>{};
}

void SocketStream::Close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void RecordingWriter::changed() { cv_.notify_all(); }

// A second head is refused. header_ is copied at this point, so headers() shows what was sent even
// if header_ changes later.
asio::awaitable<Result<void>> RecordingWriter::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  if (status_ != 0) co_return Fail("head already sent");
  status_ = status;
  sent_headers_ = header_;
  changed();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> RecordingWriter::Write(std::span<const char> bytes) {
  // An implicit 200 comes first. The lock is taken only after that co_await because WriteHeader
  // locks mu_ itself, and std::mutex cannot be locked twice by one thread.
  if (status_ == 0) co_await WriteHeader(200);
  std::lock_guard lock(mu_);
  // While fail_writes_ is set, the bytes are dropped and the handler sees the error.
  if (fail_writes_) co_return Fail("client went away");
  body_.append(bytes.data(), bytes.size());
  changed();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> RecordingWriter::Flush() {
  // on_output_ runs before mu_ is taken, so the callback can use the locking accessors without
  // deadlocking.
  if (on_output_) on_output_();
  std::lock_guard lock(mu_);
  if (fail_writes_) co_return Fail("client went away");
  // flushed_ records the body as of the last Flush, which lets tests tell flushed output from
  // output that was only written.
  flushed_ = body_;
  changed();
  co_return Result<void>{};
}

// Finish never fails; trailers are copied only when given, and otherwise the trailers from any
// earlier call are kept.
asio::awaitable<Result<void>> RecordingWriter::Finish(const net::http::Fields* trailers) {
  if (status_ == 0) co_await WriteHeader(200);
  if (on_output_) on_output_();
  std::lock_guard lock(mu_);
  finished_ = true;
  if (trailers != nullptr) trailers_ = *trailers;
  changed();
  co_return Result<void>{};
}

void RecordingWriter::Abort() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  changed();
}

asio::awaitable<Result<std::unique_ptr<net::io::Stream>>> RecordingWriter::Hijack() {
  // A loopback pair: the handler gets one end, the test keeps the other.
  auto executor = co_await asio::this_coro::executor;
  // Port 0 picks a free port. The acceptor is already listening, so the connect awaited below
  // completes through the backlog before accept is awaited.
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  // The test's end belongs to io_, while the handler's end lives on the coroutine's executor.
  asio::ip::tcp::socket client(io_);
  auto [connect_ec] = co_await client.async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
  auto [accept_ec, server] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (connect_ec || accept_ec) co_return Fail("hijack: loopback pair failed");
  {
    std::lock_guard lock(mu_);
    client_socket_.emplace(std::move(client));
    changed();
  }
  co_return std::make_unique<SocketStream>(std::move(server));
}

int RecordingWriter::status() const {
  std::lock_guard lock(mu_);
  return status_;
}
net::http::Fields RecordingWriter::headers() const {
  std::lock_guard lock(mu_);
  return sent_headers_;
}
std::string RecordingWriter::body() const {
  std::lock_guard lock(mu_);
  return body_;
}
std::string RecordingWriter::flushed() const {
  std::lock_guard lock(mu_);
  return flushed_;
}
bool RecordingWriter::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}
bool RecordingWriter::aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}
net::http::Fields RecordingWriter::trailers() const {
  std::lock_guard lock(mu_);
  return trailers_;
}
// Moving out leaves the slot empty, so only the first call after a Hijack gets the socket.
std::optional<asio::ip::tcp::socket> RecordingWriter::TakeClientSocket() {
  std::lock_guard lock(mu_);
  auto out = std::move(client_socket_);
  client_socket_.reset();
  return out;
}

::testing::AssertionResult RecordingWriter::WaitFor(const std::function<bool(const RecordingWriter&)>& pred,
                                                    std::chrono::milliseconds limit) const {
  // pred is called without the lock because it is expected to use the locking accessors. Each
  // changed() wakes the wait for a fresh check, and one last check after the timeout catches a
  // change made just before the deadline.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred(*this)) return ::testing::AssertionSuccess();
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      if (pred(*this)) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure()
             << "condition not reached within " << limit.count() << " ms; body so far " << body_.size() << " bytes";
    }
  }
}

}  // namespace kestle::testing::client
