#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"
#include "config/settings.hpp"
#include "model/model.hpp"
#include "net/http/handler.hpp"
#include "provider/docker/docker_provider.hpp"
#include "router/router.hpp"
#include "stats/collector.hpp"

/// The dashboard's JSON API: health, traffic statistics, recent requests,
/// the topology of everything routed, and the self report that `kestle
/// doctor` reads. Reached only on the dashboard host.
namespace kestle::api {

/// Facts fixed at startup, never changed afterwards.
struct Runtime {
  std::string Version;
  /// When the process started (taken before the settings were loaded).
  std::chrono::system_clock::time_point StartedAt;
  /// The port the HTTPS server listens on: 9444 behind the SNI router, else the listen port.
  std::int64_t HTTPSPort = 0;
  /// Whether the SNI router is in front of the HTTPS server.
  bool SNIEnabled = false;
  /// The configured listen port (where the SNI router listens when it runs).
  std::int64_t SNIPort = 0;
};

/// Live state the API reads through functions, each returning a copy.
struct Getters {
  /// The loaded certificate domains, sorted.
  std::function<std::vector<std::string>()> certDomains;
  std::function<std::vector<model::TcpRoute>()> getTcpRoutes;
  std::function<std::vector<model::PassthroughDomain>()> getPassthrough;
  std::function<std::vector<model::ExpectedHost>()> getExpected;
};

/// The API handler. Every answer is JSON from `jsonResponse`: the document,
/// a line feed, `Content-Type: application/json`. Cross-origin reads are
/// allowed only for the dashboard's own origin (https://<dashboard host>,
/// with any port) and the origin of the development server (VITE_DEV_URL):
/// those get `Access-Control-Allow-Origin` echoing their origin; every API
/// answer carries `Vary: Origin`.
///
/// Keeps no mutable state: the router, collector, Docker provider and getters
/// guard their own data, the settings and `Runtime` are read-only. Safe for
/// concurrent use; everything it refers to must outlive it.
class Handler final : public net::http::Handler {
 public:
  Handler(router::Router& router, stats::Collector& stats, provider::docker::DockerProvider& docker,
          const config::Config& cfg, Runtime rt, Getters getters);

  /// True exactly for "/api/self", "/api/stats", "/api/health",
  /// "/api/requests" and "/api/topology": no prefix match, no trailing slash.
  static bool IsAPIRequest(std::string_view path);

  /// OPTIONS on any path: the preflight answer (204). Otherwise the endpoint
  /// of the path (any method), or 404 "404 page not found".
  asio::awaitable<void> Serve(net::http::Request& req, net::http::ResponseWriter& w) override;

  /// The documents, as the endpoints write them (exposed for tests).
  Json StatsDocument() const;
  Json RequestsDocument(std::string_view raw_query) const;
  Json TopologyDocument() const;
  /// The self report, with the container facts from `identity` (the result
  /// of the Docker lookup when the process runs in a container).
  Json SelfDocument(const provider::docker::SelfIdentity& identity) const;

  /// The value for `Access-Control-Allow-Origin` for a request with this
  /// `Origin` (exact text), or empty when the origin may not read the API.
  std::string AllowedOrigin(std::string_view origin) const;

 private:
  asio::awaitable<void> jsonResponse(const net::http::Request& req, net::http::ResponseWriter& w, const Json& value,
                                     int status) const;
  asio::awaitable<void> handleSelf(const net::http::Request& req, net::http::ResponseWriter& w) const;
  Json expectedStatuses() const;

  router::Router& router_;
  stats::Collector& stats_;
  provider::docker::DockerProvider& docker_;
  const config::Config& cfg_;
  const Runtime rt_;
  const Getters getters_;
  const std::string dev_origin_;  // origin of VITE_DEV_URL; empty when unset or without a host
  const std::chrono::steady_clock::time_point started_steady_;  // StartedAt on the monotonic clock
};

}  // namespace kestle::api
