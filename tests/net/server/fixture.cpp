/*
 * Provides the server test fixture. TestHandler routes by path to behaviours that drive the
 * response writer through interim responses, fields it must not write as given, streaming,
 * trailers, aborts, cancellation and hijacking, and it records every request under a mutex. Pool
 * runs two worker contexts, each on its own thread, which work guards keep alive until
 * destruction. StartTestServer builds a TLS context from Certs when one is given, listens on an
 * ephemeral loopback port across the pool's contexts and starts serving. CurlBase and Eventually
 * let tests drive the server from outside and poll for effects that happen asynchronously.
 */
#include "net/server/fixture.hpp"

#include <charconv>

#include <fmt/format.h>

namespace kestle::testing {

using namespace std::chrono_literals;
namespace http = net::http;

namespace {

// Awaited operations yield their error code in a tuple instead of throwing, so a cancelled wait
// can be counted.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Finds "key=" and parses the decimal digits after it, for example "n=70000" gives 70000; returns
// 0 when the key is absent or no digits follow, because from_chars leaves n untouched on failure.
std::size_t queryNumber(std::string_view query, std::string_view key) {
  const auto pos = query.find(std::string(key) + "=");
  if (pos == std::string_view::npos) return 0;
  std::size_t n = 0;
  const char* begin = query.data() + pos + key.size() + 1;
  std::from_chars(begin, query.data() + query.size(), n);
  return n;
}

// The one-hour timer stands in for waiting forever. When the server cancels the handler, the wait
// ends with operation_aborted; waiting drops on either outcome, but only cancellation is counted.
asio::awaitable<void> waitUntilCancelled(TestHandler& h) {
  ++h.waiting;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await timer.async_wait(kTuple);
  --h.waiting;
  if (ec == asio::error::operation_aborted) ++h.cancelled;
}

}  // namespace

asio::awaitable<void> TestHandler::Serve(http::Request& req, http::ResponseWriter& w) {
  {
    // Handlers run on both pool threads, so the record must be locked.
    std::lock_guard lock(mu_);
    seen_.push_back(req.method + " " + req.target);
  }
  if (req.path == "/hello") {
    w.Header().Set("Content-Length", "6");
    co_await w.Write(std::string_view("hello\n"));
    co_return;
  }
  if (req.path == "/fields") {
    auto& h = w.Header();
    h.Set("Link", "</a.css>; rel=preload");
    co_await w.WriteHeader(103);
    h.Set("Content-Length", "2");
    h.Set("Transfer-Encoding", "gzip");
    h.Set("Connection", "keep-alive");
    h.AddRaw("Bad Name", "1");
    h.AddRaw("X-Split", "a\r\nX-Injected: 1");
    h.Set("Date", "Tue, 15 Nov 1994 08:12:31 GMT");
    co_await w.Write(std::string_view("ok"));
    co_return;
  }
  if (req.path == "/thread") {
    // Hashing the thread id gives a number that differs between the two pool threads.
    const std::string id = fmt::format("{}\n", std::hash<std::thread::id>{}(std::this_thread::get_id()));
    w.Header().Set("Content-Length", std::to_string(id.size()));
    co_await w.Write(std::string_view(id));
    co_return;
  }
  if (req.path.starts_with("/echo")) {
    auto& h = w.Header();
    h.Set("X-Method", req.method);
    h.Set("X-Host", req.host);
    h.Set("X-Path", req.path);
    h.Set("X-Raw-Path", req.raw_path);
    h.Set("X-Query", req.raw_query);
    h.Set("X-Version", std::to_string(req.version));
    h.Set("X-Remote", req.remote_addr);
    h.Set("X-Content-Length", std::to_string(req.content_length));
    h.Set("X-Cookie", std::string(req.headers.Get("Cookie").value_or("")));
    h.Set("X-Has-Host-Field", req.headers.Has("Host") ? "yes" : "no");
    // The head goes out before the body is read, so the 200 and the X-* fields reach the client
    // while the echo is still streaming.
    if (!co_await w.WriteHeader(200)) co_return;
    std::array<char, 8192> buffer;
    for (;;) {
      auto n = co_await req.body->Read(buffer);
      // A body read error aborts the response instead of finishing it, so the client never sees a
      // truncated echo as complete.
      if (!n) {
        w.Abort();
        co_return;
      }
      if (*n == 0) break;
      if (!co_await w.Write(std::span<const char>(buffer.data(), *n))) co_return;
    }
    // Trailers are only complete once the body has returned 0; null is passed when there are none.
    http::Fields trailers = req.body->Trailers();
    co_await w.Finish(trailers.empty() ? nullptr : &trailers);
    co_return;
  }
  if (req.path == "/big") {
    // With no n, the total is 0 and the loop below writes no body.
    const std::size_t total = queryNumber(req.raw_query, "n");
    std::string chunk(16384, 'x');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
    for (std::size_t sent = 0; sent < total;) {
      // The last write is short: n=40000 gives writes of 16384, 16384 and 7232.
      const std::size_t n = std::min(chunk.size(), total - sent);
      if (!co_await w.Write(std::span<const char>(chunk.data(), n))) co_return;
      sent += n;
    }
    co_return;
  }
  if (req.path == "/abort") {
    // "partial" is flushed before Abort so it is on the wire when the response is cut off.
    co_await w.WriteHeader(200);
    co_await w.Write(std::string_view("partial"));
    co_await w.Flush();
    w.Abort();
    co_return;
  }
  if (req.path == "/trailers") {
    co_await w.Write(std::string_view("body"));
    http::Fields trailers;
    trailers.Add("X-Checksum", "abc123");
    co_await w.Finish(&trailers);
    co_return;
  }
  if (req.path == "/wait") {
    co_await waitUntilCancelled(*this);
    co_return;
  }
  if (req.path == "/sse") {
    w.Header().Set("Content-Type", "text/event-stream");
    co_await w.Write(std::string_view("data: 1\n\n"));
    co_await w.Flush();
    co_await waitUntilCancelled(*this);
    co_return;
  }
  if (req.path == "/ws") {
    w.Header().Set("Upgrade", "test");
    w.Header().Set("Connection", "Upgrade");
    // The connection is taken over only after the 101 is written; the echo ends on a read error,
    // end of stream or a failed write.
    if (!co_await w.WriteHeader(101)) co_return;
    auto conn = co_await w.Hijack();
    if (!conn) co_return;
    std::array<char, 1024> buffer;
    for (;;) {
      auto n = co_await (*conn)->ReadSome(buffer);
      if (!n || *n == 0) break;
      if (!co_await (*conn)->WriteAll(std::span<const char>(buffer.data(), *n))) break;
    }
    co_return;
  }
  co_await http::WritePlainError(w, 404, "not here");
}

// Each context gets a work guard, so run() keeps blocking while no work is queued.
Pool::Pool() {
  for (auto& context : contexts_) {
    context = std::make_unique<net::io::WorkerContext>(1);
    work_.push_back(asio::make_work_guard(*context));
    threads_.emplace_back([c = context.get()] { c->run(); });
  }
}

// Guards go first and contexts are stopped so the threads return; Shutdown runs only after every
// thread is joined and nothing runs the contexts.
Pool::~Pool() {
  work_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& t : threads_) t.join();
  for (auto& context : contexts_) context->Shutdown();
}

Certs::Certs() {
  // A failure here is only recorded, and the test keeps running.
  if (!MakeCertPair(dir.path(), "test.local", dir.path())) ADD_FAILURE() << "openssl could not make certificates";
}

std::shared_ptr<net::server::Server> StartTestServer(Pool& pool, http::Handler& handler, const Certs* certs,
                                                     const net::server::Limits& limits) {
  // Left null when certs is null, which gives a plain-text server.
  net::ssl::SslCtxPtr ctx;
  if (certs != nullptr) {
    auto made = net::ssl::NewServerContext();
    EXPECT_TRUE(made.has_value());
    ctx = std::move(*made);
    auto used = net::ssl::UseCertificateFiles(ctx.get(), certs->cert(), certs->key());
    EXPECT_TRUE(used.has_value()) << (used ? "" : used.error().message());
  }
  // Port 0 lets the system choose a free port; tests read the real one from the server.
  auto server =
      net::server::Server::Listen(pool.contexts(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                  handler, std::move(ctx), limits);
  EXPECT_TRUE(server.has_value());
  (*server)->Serve();
  return *server;
}

std::string CurlBase(const Certs& certs, int port) {
  // --resolve sends the name to loopback, so the certificate for "*.test.local" verifies against
  // the test CA.
  return fmt::format("curl -sS --max-time 20 --cacert {} --resolve app.test.local:{}:127.0.0.1", certs.ca(), port);
}

::testing::AssertionResult Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // Polls every 10 ms and returns as soon as the condition holds.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionFailure() << "condition not met within " << timeout.count() << " ms";
}

}  // namespace kestle::testing
