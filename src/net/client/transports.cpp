/*
 * Sends upstream requests over pooled connections. Pools are kept per execution context, found
 * through `homeOf`, so requests from one io_context share pools whose timers and HTTP/2
 * connections run on that context. `PooledTransport` first looks for a pooled HTTP/2 connection,
 * then an idle HTTP/1.1 connection, and otherwise dials a new one, which becomes a shared HTTP/2
 * connection when ALPN picks h2. Failed exchanges are retried on another connection up to
 * `kMaxAttempts` times when a retry is safe. `H2cTransport` keeps only HTTP/2 connections, dialled
 * without TLS, and gets them through its pool's dialer.
 */
#include "net/client/transports.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "net/client/http1_client.hpp"
#include "net/http/fields.hpp"
#include "net/http/host_port.hpp"

namespace kestle::net::client {
namespace {

// Enough for a few stale pooled connections in a row; each retry takes a new one.
constexpr int kMaxAttempts = 4;

// Where pools of the context `executor` runs on are kept, and the executor
// that runs their own work: that io_context itself when there is one, so
// that the pools' timers and HTTP/2 connections live on the caller's thread.
std::pair<const void*, asio::any_io_executor> homeOf(const asio::any_io_executor& executor,
                                                     const asio::any_io_executor& fallback) {
  // The context's address is the lookup key, so every executor of one context reaches the same
  // pools.
  auto* context = &asio::query(executor, asio::execution::context);
  if (auto* io = io::ContextOf(executor)) return {context, io->get_executor()};
  return {context, fallback};
}

// The pool key ("scheme://host:port") of the upstream this thread sent to
// last. Requests mostly go to the same upstream again: the key is then
// shared, not built and allocated anew for each of them.
std::shared_ptr<const std::string> poolKey(std::string_view scheme, std::string_view host, std::uint16_t port) {
  struct Last {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::shared_ptr<const std::string> key;
  };
  // Each thread keeps its own copy, so no lock is needed, and a key handed out earlier stays valid
  // after it is replaced.
  thread_local Last last;
  // The key is rebuilt when any part differs from the last call, or on a thread's first call, when
  // `key` is still null.
  if (!last.key || last.port != port || last.host != host || last.scheme != scheme) {
    std::string key(scheme);
    key.append("://").append(http::JoinHostPort(host, port));
    last.scheme.assign(scheme);
    last.host.assign(host);
    last.port = port;
    last.key = std::make_shared<const std::string>(std::move(key));
  }
  return last.key;
}

}  // namespace

PooledTransport::PooledTransport(const asio::any_io_executor& executor) : PooledTransport(executor, Options{}) {}

PooledTransport::PooledTransport(const asio::any_io_executor& executor, Options options)
    : executor_(executor), options_(options) {}

PooledTransport::~PooledTransport() {
  // Closes the parked HTTP/1.1 connections of every context, stops their sweeps and shuts the
  // HTTP/2 pools down.
  pools_.ForEach([](Pools& pools) {
    pools.idle->Shutdown();
    pools.h2.Shutdown();
  });
}

PooledTransport::Pools& PooledTransport::pools(const asio::any_io_executor& executor) {
  const auto [key, home] = homeOf(executor, executor_);
  // A context's pools are created on its first request and run on the home executor chosen by
  // `homeOf`.
  return pools_.For(key, [&, &home = home] { return Pools{home, IdlePool::New(home, options_.idle), {}}; });
}

std::size_t PooledTransport::IdleConnections() const {
  std::size_t n = 0;
  pools_.ForEach([&](Pools& pools) { n += pools.idle->Size(); });
  return n;
}

std::size_t PooledTransport::IdleConnections(std::string_view key) const {
  std::size_t n = 0;
  pools_.ForEach([&](Pools& pools) { n += pools.idle->Size(key); });
  return n;
}

std::size_t PooledTransport::H2Connections(std::string_view key) const {
  std::size_t n = 0;
  pools_.ForEach([&](Pools& pools) { n += pools.h2.Size(key); });
  return n;
}

const Result<std::shared_ptr<TlsClientContext>>& PooledTransport::tlsContext() {
  // The TLS context is built once, on the first https request, and its result is kept. A failure
  // is therefore returned to every later https request.
  std::call_once(tls_once_, [this] { tls_ = TlsClientContext::New(); });
  return tls_;
}

asio::awaitable<Result<http::UpstreamResponse>> PooledTransport::RoundTrip(http::UpstreamRequest& req) {
  const std::string& scheme = req.scheme;
  if (scheme != "http" && scheme != "https") co_return Failf("unsupported protocol scheme {}", Quote(scheme));
  if (req.host.empty()) co_return Fail("http: no Host in request URL");
  const bool tls = scheme == "https";
  const auto* tls_context = tls ? &tlsContext() : nullptr;
  if (tls_context && !*tls_context) co_return Fail(tls_context->error());
  const std::uint16_t port = req.port;
  const std::shared_ptr<const std::string> key = poolKey(scheme, req.host, port);
  bool upgrade = false;
  // An upgrade needs HTTP/1.1, so such a request neither reuses an HTTP/2 connection nor offers h2
  // when dialling.
  for (auto value : req.headers.GetAll("Connection")) upgrade = upgrade || http::HasToken(value, "upgrade");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Pools& pools = this->pools(executor);

  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= kMaxAttempts;
    std::shared_ptr<H2Connection> h2;
    // Only TLS requests can find a pooled HTTP/2 connection, because h2 is reached here only
    // through ALPN.
    if (tls && !upgrade) h2 = pools.h2.Find(*key);
    std::unique_ptr<UpstreamStream> stream;
    bool reused = false;
    if (!h2) {
      stream = pools.idle->Take(*key);
      reused = stream != nullptr;
    }
    if (!h2 && !stream) {
      // Arguments are named locals: g++ 12 mishandles temporaries with
      // destructors inside a co_await expression.
      std::shared_ptr<TlsClientContext> context;
      if (tls_context) context = **tls_context;
      const Alpn alpn = upgrade ? Alpn::kHttp11Only : Alpn::kH2AndHttp11;
      // A failed dial ends the request at once: retries are only for failures on a connection that
      // was obtained.
      auto dialled = co_await Dial(req.host, port, context, alpn);
      if (!dialled) co_return Fail(dialled.error());
      stream = std::move(*dialled);
      // Once ALPN picks h2, the stream is owned by the HTTP/2 connection, which is pooled so that
      // later requests share it.
      if (stream->Alpn() == "h2") {
        auto started = H2Connection::Start(pools.executor, std::move(stream), options_.h2);
        if (!started) co_return Fail(started.error());
        h2 = *started;
        pools.h2.Add(*key, h2);
      }
    }
    if (h2) {
      bool retryable = false;
      auto result = co_await h2->RoundTrip(req, retryable);
      // With `kMaxAttempts` at 4, the fourth attempt returns its result even when that result is a
      // retryable failure.
      if (result || !retryable || last) co_return result;
      continue;
    }
    Http1Failure failure;
    auto result = co_await RoundTripHttp1(std::move(stream), req, pools.idle, key, failure);
    // Only a reused idle connection is retried. A failure on a freshly dialled one cannot come
    // from a stale parked connection.
    if (result || !(reused && failure.retryable) || last) co_return result;
  }
}

H2cTransport::H2cTransport(const asio::any_io_executor& executor, H2Connection::Settings settings)
    : executor_(executor), settings_(settings) {}

H2cTransport::~H2cTransport() {
  pools_.ForEach([](Pool& pool) { pool.h2.Shutdown(); });
}

H2cTransport::Pool& H2cTransport::pool(const asio::any_io_executor& executor) {
  const auto [key, home] = homeOf(executor, executor_);
  return pools_.For(key, [&, &home = home] { return Pool{home, {}}; });
}

std::size_t H2cTransport::Connections(std::string_view key) const {
  std::size_t n = 0;
  pools_.ForEach([&](Pool& pool) { n += pool.h2.Size(key); });
  return n;
}

asio::awaitable<Result<http::UpstreamResponse>> H2cTransport::RoundTrip(http::UpstreamRequest& req) {
  if (req.scheme != "http" && req.scheme != "https") co_return Fail("http2: unsupported scheme");
  if (req.host.empty()) co_return Fail("http2: no Host in request URL");
  const std::uint16_t port = req.port;
  // Keys here are just "host:port", without the scheme.
  const std::string key = http::JoinHostPort(req.host, port);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Pool& pool = this->pool(executor);
  // The dialer refers to `req` and `pool` and is passed only to `Get` calls below, within this
  // coroutine.
  H2Pool::Dialer dial = [&]() -> asio::awaitable<Result<std::shared_ptr<H2Connection>>> {
    auto dialled = co_await Dial(req.host, port, nullptr);
    if (!dialled) co_return Fail(dialled.error());
    co_return H2Connection::Start(pool.executor, std::move(*dialled), settings_);
  };
  for (int attempt = 1;; ++attempt) {
    auto connection = co_await pool.h2.Get(key, dial);
    if (!connection) co_return Fail(connection.error());
    bool retryable = false;
    auto result = co_await (*connection)->RoundTrip(req, retryable);
    // Each retry asks the pool for a connection again, and the loop stops after `kMaxAttempts`
    // attempts.
    if (result || !retryable || attempt >= kMaxAttempts) co_return result;
  }
}

}  // namespace kestle::net::client
