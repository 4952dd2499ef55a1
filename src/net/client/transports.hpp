#pragma once

#include <memory>
#include <mutex>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "net/client/h2_connection.hpp"
#include "net/client/h2_pool.hpp"
#include "net/client/idle_pool.hpp"
#include "net/client/upstream_stream.hpp"
#include "net/http/transport.hpp"
#include "net/io/contexts.hpp"

namespace kestle::net::client {

/// The pooled transport: HTTP/1.1 over TCP for http targets; for https
/// targets TLS verified against the system trust store (loaded on the first
/// https request), then HTTP/2 when the
/// upstream picks "h2" in ALPN (one multiplexed connection per upstream) and
/// HTTP/1.1 otherwise. Connections are pooled per io_context (the one the
/// request runs on), so that a request only reuses connections served by its
/// own thread. Idle HTTP/1.1 connections are kept: in each pool at most 1,024
/// in all, 256 per host and port, each closed after 90 s. It adds and removes no
/// compression, consults no proxy settings and has no timeouts of its own: the
/// caller's cancellation ends a connect, handshake or wait. Protocol upgrade
/// requests always travel over HTTP/1.1.
///
/// A request that fails on a reused connection before any answer arrived is
/// sent again on a fresh one when that is safe (no body, idempotent method).
///
/// RoundTrip and the response body are used from one strand per request.
class PooledTransport final : public http::Transport {
 public:
  struct Options {
    IdlePool::Limits idle;
    H2Connection::Settings h2;
  };

  /// A transport whose pools are made on first use in each io_context;
  /// `executor` runs them for callers whose executor is not an io_context's.
  explicit PooledTransport(const asio::any_io_executor& executor);
  PooledTransport(const asio::any_io_executor& executor, Options options);
  ~PooledTransport() override;

  asio::awaitable<Result<http::UpstreamResponse>> RoundTrip(http::UpstreamRequest& req) override;

  /// Parked HTTP/1.1 connections (in all, or for "scheme://host:port"), over every pool.
  std::size_t IdleConnections() const;
  std::size_t IdleConnections(std::string_view key) const;
  /// Open HTTP/2 connections for "https://host:port", over every pool.
  std::size_t H2Connections(std::string_view key) const;

 private:
  // The pools of one io_context, whose executor runs their housekeeping and
  // the HTTP/2 connections dialled there.
  struct Pools {
    asio::any_io_executor executor;
    std::shared_ptr<IdlePool> idle;
    H2Pool h2;
  };
  Pools& pools(const asio::any_io_executor& executor);

  asio::any_io_executor executor_;
  Options options_;
  const Result<std::shared_ptr<TlsClientContext>>& tlsContext();
  // Made by the first https request: the system trust store costs about
  // 1 MB of heap and a parse of every root certificate, which a proxy whose
  // targets are all plain http never needs.
  std::once_flag tls_once_;
  Result<std::shared_ptr<TlsClientContext>> tls_;
  io::PerContext<Pools> pools_;
};

/// The cleartext HTTP/2 transport: HTTP/2 with prior knowledge over a plain
/// TCP connection (no TLS even for https targets, no upgrade exchange),
/// pooled per host and port (and io_context) with requests multiplexed over
/// one connection.
/// No timeouts of its own; the caller's cancellation resets its stream.
class H2cTransport final : public http::Transport {
 public:
  explicit H2cTransport(const asio::any_io_executor& executor, H2Connection::Settings settings = {});
  ~H2cTransport() override;

  asio::awaitable<Result<http::UpstreamResponse>> RoundTrip(http::UpstreamRequest& req) override;

  /// Open connections for "host:port", over every pool.
  std::size_t Connections(std::string_view key) const;

 private:
  struct Pool {
    asio::any_io_executor executor;
    H2Pool h2;
  };
  Pool& pool(const asio::any_io_executor& executor);

  asio::any_io_executor executor_;
  H2Connection::Settings settings_;
  io::PerContext<Pool> pools_;
};

}  // namespace kestle::net::client
