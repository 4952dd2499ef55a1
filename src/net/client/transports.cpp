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

}  // namespace

PooledTransport::PooledTransport(const asio::any_io_executor& executor) : PooledTransport(executor, Options{}) {}

PooledTransport::PooledTransport(const asio::any_io_executor& executor, Options options)
    : executor_(executor), options_(options), idle_(IdlePool::New(executor, options.idle)) {}

PooledTransport::~PooledTransport() {
  idle_->Shutdown();
  h2_.Shutdown();
}

const Result<std::shared_ptr<TlsClientContext>>& PooledTransport::tlsContext() {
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
  const std::string key = fmt::format("{}://{}", scheme, http::JoinHostPort(req.host, port));
  bool upgrade = false;
  for (auto value : req.headers.GetAll("Connection")) upgrade = upgrade || http::HasToken(value, "upgrade");

  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= kMaxAttempts;
    std::shared_ptr<H2Connection> h2;
    if (tls && !upgrade) h2 = h2_.Find(key);
    std::unique_ptr<UpstreamStream> stream;
    bool reused = false;
    if (!h2) {
      stream = idle_->Take(key);
      reused = stream != nullptr;
    }
    if (!h2 && !stream) {
      // Arguments are named locals: g++ 12 mishandles temporaries with
      // destructors inside a co_await expression.
      std::shared_ptr<TlsClientContext> context;
      if (tls_context) context = **tls_context;
      const Alpn alpn = upgrade ? Alpn::kHttp11Only : Alpn::kH2AndHttp11;
      auto dialled = co_await Dial(req.host, port, context, alpn);
      if (!dialled) co_return Fail(dialled.error());
      stream = std::move(*dialled);
      if (stream->Alpn() == "h2") {
        auto started = H2Connection::Start(executor_, std::move(stream), options_.h2);
        if (!started) co_return Fail(started.error());
        h2 = *started;
        h2_.Add(key, h2);
      }
    }
    if (h2) {
      bool retryable = false;
      auto result = co_await h2->RoundTrip(req, retryable);
      if (result || !retryable || last) co_return result;
      continue;
    }
    Http1Failure failure;
    auto result = co_await RoundTripHttp1(std::move(stream), req, idle_, key, failure);
    if (result || !(reused && failure.retryable) || last) co_return result;
  }
}

H2cTransport::H2cTransport(const asio::any_io_executor& executor, H2Connection::Settings settings)
    : executor_(executor), settings_(settings) {}

H2cTransport::~H2cTransport() { pool_.Shutdown(); }

asio::awaitable<Result<http::UpstreamResponse>> H2cTransport::RoundTrip(http::UpstreamRequest& req) {
  if (req.scheme != "http" && req.scheme != "https") co_return Fail("http2: unsupported scheme");
  if (req.host.empty()) co_return Fail("http2: no Host in request URL");
  const std::uint16_t port = req.port;
  const std::string key = http::JoinHostPort(req.host, port);
  H2Pool::Dialer dial = [&]() -> asio::awaitable<Result<std::shared_ptr<H2Connection>>> {
    auto dialled = co_await Dial(req.host, port, nullptr);
    if (!dialled) co_return Fail(dialled.error());
    co_return H2Connection::Start(executor_, std::move(*dialled), settings_);
  };
  for (int attempt = 1;; ++attempt) {
    auto connection = co_await pool_.Get(key, dial);
    if (!connection) co_return Fail(connection.error());
    bool retryable = false;
    auto result = co_await (*connection)->RoundTrip(req, retryable);
    if (result || !retryable || attempt >= kMaxAttempts) co_return result;
  }
}

}  // namespace kestle::net::client
