/*
 * Answers the dashboard's JSON API. Serve handles OPTIONS preflights first and then dispatches on
 * five exact paths. Each endpoint builds a Json document at call time from the router, the stats
 * collector, the Docker provider, the settings, Runtime and the getters, then writes it through
 * jsonResponse. jsonResponse adds the content type, echoes an origin that AllowedOrigin admits,
 * and sets Vary: Origin. Only the self report awaits I/O, a Docker identity lookup bounded by
 * kIdentifyLimit, and only when running in a container.
 */
#include "api/handler.hpp"

#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include "api/answer.hpp"

namespace kestle::api {
namespace {

// Added to the self report only when running in Docker, because compose shares the host's PID
// namespace.
constexpr std::string_view kPidHostNote =
    "compose sets `pid: host`, so this binary is visible to `pgrep kestle` on the host \u2014 a PID hit is not "
    "evidence of a host-native run";

// How long the self report waits for the Docker Engine to describe this container.
constexpr auto kIdentifyLimit = std::chrono::seconds(2);

// Used when "limit" is absent, empty or not a plain decimal.
constexpr std::int64_t kDefaultLimit = 50;

// The origin a browser sends for pages of `url` ("scheme://host[:port]",
// scheme and host in lower case, the scheme's default port left out); empty
// when the address does not parse or names no host.
std::string originOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return {};
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  };
  const std::string scheme = lower(parsed->scheme());
  std::string origin = scheme + "://" + lower(parsed->encoded_host());
  const std::string_view port = parsed->port();
  if (!port.empty() && !(scheme == "http" && port == "80") && !(scheme == "https" && port == "443")) {
    origin.append(":").append(port);
  }
  return origin;
}

// The first value of `name` in a query string, decoded ('+' is a blank);
// none when it is absent or the query does not parse.
std::optional<std::string> queryValue(std::string_view raw_query, std::string_view name) {
  // Keys are compared after decoding, and the first match wins: "limit=2&limit=3" gives "2". A
  // bare "limit" with no '=' gives an empty string.
  auto params = boost::urls::parse_query(raw_query);
  if (!params) return std::nullopt;
  for (const auto& p : *params) {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    if (p.key.decode(opts) == name) return p.has_value ? p.value.decode(opts) : std::string();
  }
  return std::nullopt;
}

// A decimal integer with an optional sign, nothing else; none otherwise.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  // One leading '+' is stripped and a second is rejected ("++5"). from_chars handles '-' itself.
  // The whole text must be consumed, so "5x" and " 5" fail, as do values outside int64.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Built outside the coroutine: g++ 12 cannot copy string literals of an
// initializer list into a coroutine frame.
Json healthDocument() { return Json{{"status", "ok"}}; }

Json routeStats(const stats::RouteStats& s) {
  return Json{{"totalRequests", s.TotalRequests},
              {"errorCount", s.ErrorCount},
              {"avgDurationMs", s.AvgDurationMs},
              {"lastRequestAt", s.LastRequestAt}};
}

Json statsMap(const std::map<std::string, stats::RouteStats>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = routeStats(value);
  return out;
}

// A list built entry by entry: null when it stays empty.
template <class Range, class F>
Json listOrNull(const Range& items, F make) {
  // A default Json is null, and entries for which make returns null are skipped. That lets a
  // lambda filter entries, and it means an empty or fully filtered list is written as null, not
  // [].
  Json out;  // null
  for (const auto& item : items) {
    if (auto entry = make(item); !entry.is_null()) out.push_back(std::move(entry));
  }
  return out;
}

// Leaves the key out instead of writing an empty string.
void putIfNotEmpty(Json& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

Json identityObject(const provider::docker::SelfIdentity& id) {
  Json out = Json::object();
  putIfNotEmpty(out, "containerName", id.ContainerName);
  putIfNotEmpty(out, "composeProject", id.ComposeProject);
  putIfNotEmpty(out, "workingDir", id.WorkingDir);
  if (!id.Mounts.empty()) {
    Json mounts = Json::object();
    for (const auto& [inside, host] : id.Mounts) mounts[inside] = host;
    out["mounts"] = std::move(mounts);
  }
  return out;
}

// Looks up the exact container path among the mounts. No match gives an empty string, which
// putIfNotEmpty later leaves out.
std::string mountedAt(const provider::docker::SelfIdentity& id, const std::string& path) {
  const auto it = id.Mounts.find(path);
  return it == id.Mounts.end() ? std::string() : it->second;
}

}  // namespace

// When ViteDevURL is unset, or has no host, dev_origin_ stays empty and AllowedOrigin skips it.
// For started_steady_: if StartedAt was 3 s of wall time ago, the steady start is the steady now
// minus 3 s.
Handler::Handler(router::Router& router, stats::Collector& stats, provider::docker::DockerProvider& docker,
                 const config::Config& cfg, Runtime rt, Getters getters)
    : router_(router),
      stats_(stats),
      docker_(docker),
      cfg_(cfg),
      rt_(std::move(rt)),
      getters_(std::move(getters)),
      dev_origin_(cfg.ViteDevURL.empty() ? std::string() : originOf(cfg.ViteDevURL)),
      // The uptime is measured on the monotonic clock from the wall-clock
      // start, so a clock change while running cannot make it jump.
      started_steady_(std::chrono::steady_clock::now() -
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::system_clock::now() -
                                                                                      rt_.StartedAt)) {}

bool Handler::IsAPIRequest(std::string_view path) {
  return path == "/api/self" || path == "/api/stats" || path == "/api/health" || path == "/api/requests" ||
         path == "/api/topology";
}

std::string Handler::AllowedOrigin(std::string_view origin) const {
  const std::string own = "https://" + cfg_.DashboardHost;
  if (origin == own) return std::string(origin);
  if (origin.starts_with(own) && origin.size() > own.size() + 1 && origin[own.size()] == ':') {
    const std::string_view port = origin.substr(own.size() + 1);
    bool digits = port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (digits) return std::string(origin);
  }
  if (!dev_origin_.empty() && origin == dev_origin_) return std::string(origin);
  return {};
}

asio::awaitable<void> Handler::Serve(net::http::Request& req, net::http::ResponseWriter& w) {
  // Errors are values here, also once the client went away.
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  // From here on, awaiting after a cancellation yields an error instead of throwing. The line at
  // the end restores the caller's setting.
  co_await asio::this_coro::throw_if_cancelled(false);

  // Matched before any path, so every path gets the 204 preflight. An origin that is not admitted
  // still gets a 204, just without Access-Control-Allow-Origin.
  if (req.method == "OPTIONS") {
    auto& h = w.Header();
    if (auto allowed = AllowedOrigin(req.headers.Get("Origin").value_or("")); !allowed.empty()) {
      h.Set("Access-Control-Allow-Origin", allowed);
    }
    h.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "content-type");
    h.Set("Vary", "Origin");
    co_await WriteAnswer(w, 204, "");
  } else if (req.path == "/api/self") {
    co_await handleSelf(req, w);
  } else if (req.path == "/api/stats") {
    co_await jsonResponse(req, w, StatsDocument(), 200);
  } else if (req.path == "/api/health") {
    co_await jsonResponse(req, w, healthDocument(), 200);
  } else if (req.path == "/api/requests") {
    co_await jsonResponse(req, w, RequestsDocument(req.raw_query), 200);
  } else if (req.path == "/api/topology") {
    co_await jsonResponse(req, w, TopologyDocument(), 200);
  } else {
    co_await net::http::WritePlainError(w, 404, "404 page not found");
  }
  co_await asio::this_coro::throw_if_cancelled(previous);
}

asio::awaitable<void> Handler::jsonResponse(const net::http::Request& req, net::http::ResponseWriter& w,
                                            const Json& value, int status) const {
  std::string body = EncodeJSON(value);
  body.push_back('\n');
  auto& h = w.Header();
  h.Set("Content-Type", "application/json");
  if (auto allowed = AllowedOrigin(req.headers.Get("Origin").value_or("")); !allowed.empty()) {
    h.Set("Access-Control-Allow-Origin", allowed);
  }
  h.Set("Vary", "Origin");
  co_await WriteAnswer(w, status, body);
}

Json Handler::StatsDocument() const {
  // Each figure is a separate call to the collector, so together they need not form one snapshot.
  return Json{{"edgeStats", statsMap(stats_.GetEdgeStats())},
              {"hostStats", statsMap(stats_.GetHostStats())},
              {"totalRequests", stats_.GetTotalRequests()},
              {"uptime", stats_.GetUptime()}};
}

Json Handler::RequestsDocument(std::string_view raw_query) const {
  std::int64_t limit = kDefaultLimit;
  // "limit=abc" and "limit=" both give 50. Zero and negative values are passed to
  // GetRecentRequests unchanged.
  if (auto value = queryValue(raw_query, "limit"); value && !value->empty()) {
    limit = parseDecimal(*value).value_or(kDefaultLimit);
  }
  Json out = Json::array();
  for (const auto& r : stats_.GetRecentRequests(limit)) {
    out.push_back(Json{{"timestamp", r.Timestamp},
                       {"method", r.Method},
                       {"hostname", r.Hostname},
                       {"path", r.Path},
                       {"target", r.Target},
                       {"status", r.Status},
                       {"durationMs", r.DurationMs}});
  }
  return out;
}

Json Handler::TopologyDocument() const {
  // Each source is read under its own lock, in this order; the document is
  // not one atomic snapshot.
  const auto routes = router_.GetAllRoutes();
  const auto [traefik_ip, traefik_port] = docker_.GetTraefikTarget();
  const auto containers = docker_.GetDockerRoutes();
  // A getter that is not set counts as an empty list, so its field comes out null.
  const auto tcp_routes = getters_.getTcpRoutes ? getters_.getTcpRoutes() : std::vector<model::TcpRoute>{};

  Json doc = Json::object();
  doc["mode"] = cfg_.InDocker ? "docker" : "host-native";
  // Null when the SNI router is off. It always listens on 443, and port reports the configured
  // listen port.
  doc["sniRouter"] = rt_.SNIEnabled ? Json{{"listenPort", 443}, {"port", rt_.SNIPort}} : Json(nullptr);
  doc["httpsServer"] = Json{{"port", rt_.HTTPSPort}};
  // Static-only mode names its own HTTP port as the redirect target; otherwise the target is 80.
  doc["httpRedirect"] = Json{{"port", cfg_.HTTPPort}, {"redirectPort", cfg_.StaticOnly ? cfg_.HTTPPort : 80}};

  Json traefik = Json::object();
  traefik["ip"] = traefik_ip.empty() ? Json(nullptr) : Json(traefik_ip);
  traefik["port"] = traefik_port;
  const auto passthrough =
      getters_.getPassthrough ? getters_.getPassthrough() : std::vector<model::PassthroughDomain>{};
  // Each passthrough domain becomes a wildcard: "example.test" turns into "*.example.test".
  traefik["domains"] = listOrNull(passthrough, [](const model::PassthroughDomain& d) { return Json("*." + d.Domain); });
  doc["traefik"] = std::move(traefik);

  doc["routes"] = listOrNull(routes, [](const model::Route& r) {
    Json out{{"hostname", r.Hostname},
             {"path", r.Path},
             {"target", r.Target},
             {"stripPath", r.StripPath},
             {"source", r.Source}};
    putIfNotEmpty(out, "containerName", r.ContainerName);
    return out;
  });
  doc["containers"] = listOrNull(containers, [](const model::Route& r) {
    // Container routes with no name are reported as "unknown".
    return Json{{"name", r.ContainerName.empty() ? "unknown" : r.ContainerName},
                {"hostname", r.Hostname},
                {"target", r.Target},
                {"source", "docker"}};
  });
  // Filters the same route list as "routes" above, keeping only routes whose source is "static".
  // It is null when there are none.
  doc["staticRoutes"] = listOrNull(routes, [](const model::Route& r) {
    if (r.Source != "static") return Json();
    return Json{{"hostname", r.Hostname}, {"target", r.Target}, {"source", "static"}};
  });
  doc["tcpRoutes"] = listOrNull(tcp_routes, [](const model::TcpRoute& r) {
    Json out{{"hostname", r.Hostname},
             {"listenPort", r.ListenPort},
             {"target", fmt::format("{}:{}", r.TargetHost, r.TargetPort)},
             {"source", r.Source}};
    putIfNotEmpty(out, "containerName", r.ContainerName);
    return out;
  });
  return doc;
}

asio::awaitable<void> Handler::handleSelf(const net::http::Request& req, net::http::ResponseWriter& w) const {
  provider::docker::SelfIdentity identity;
  // Outside Docker no lookup happens, and the default-built identity is used.
  if (cfg_.InDocker) identity = co_await docker_.Identify(kIdentifyLimit);
  co_await jsonResponse(req, w, SelfDocument(identity), 200);
}

Json Handler::SelfDocument(const provider::docker::SelfIdentity& identity) const {
  // Measured on the steady clock from the adjusted start and cut down to whole seconds.
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_steady_);

  std::string restart;
  std::string routes_file_host;
  std::string certs_dir_host;
  // The restart hint depends on the mode. Docker gives the compose command, run in the container's
  // working directory when it is known. Static-only mode rebuilds its command line from the
  // settings. Every other case gives the port-redirect command.
  if (cfg_.InDocker) {
    routes_file_host = mountedAt(identity, cfg_.RoutesFile);
    certs_dir_host = mountedAt(identity, cfg_.CertsDir);
    restart = identity.WorkingDir.empty() ? "docker compose up -d --build"
                                          : "cd " + identity.WorkingDir + " && docker compose up -d --build";
  } else if (cfg_.StaticOnly) {
    restart = fmt::format(
        "./kestle --static-only --loopback-address {} --listen-port {} --http-port {} --routes-file {} --certs-dir {}",
        cfg_.LoopbackAddress, cfg_.ListenPort, cfg_.HTTPPort, cfg_.RoutesFile, cfg_.CertsDir);
  } else {
    restart = "./kestle --port-redirect";
  }

  Json doc = Json::object();
  doc["version"] = rt_.Version;
  doc["uptimeSec"] = static_cast<std::int64_t>(uptime.count());
  doc["inDocker"] = cfg_.InDocker;
  // Outside Docker this is an empty identity, so "container" is written as {}.
  doc["container"] = identityObject(cfg_.InDocker ? identity : provider::docker::SelfIdentity{});
  if (cfg_.InDocker) doc["pidHostNote"] = kPidHostNote;
  doc["staticOnly"] = cfg_.StaticOnly;
  putIfNotEmpty(doc, "loopbackAddress", cfg_.LoopbackAddress);
  doc["routesFile"] = cfg_.RoutesFile;
  putIfNotEmpty(doc, "routesFileHost", routes_file_host);
  doc["certsDir"] = cfg_.CertsDir;
  putIfNotEmpty(doc, "certsDirHost", certs_dir_host);
  // A getter that is not set gives null; a getter that returns no domains gives [].
  if (getters_.certDomains) {
    Json domains = Json::array();
    for (auto& d : getters_.certDomains()) domains.push_back(std::move(d));
    doc["certDomains"] = std::move(domains);
  } else {
    doc["certDomains"] = nullptr;
  }
  doc["baseDomain"] = cfg_.BaseDomain;
  doc["dashboardHost"] = cfg_.DashboardHost;
  doc["dockerNetwork"] = cfg_.DockerNetwork;
  doc["labelPrefix"] = "kestle";
  doc["labelDialects"] = Json::array({"kestle.*", "traefik.*", "caddy*"});
  doc["restartCommand"] = restart;
  doc["expected"] = expectedStatuses();
  return doc;
}

Json Handler::expectedStatuses() const {
  // Null without a getter, and also when the getter returns no hosts, through listOrNull. "routed"
  // asks the router about each host at the time of the call.
  if (!getters_.getExpected) return nullptr;
  return listOrNull(getters_.getExpected(), [this](const model::ExpectedHost& e) {
    Json out{{"host", e.Host}};
    putIfNotEmpty(out, "why", e.Why);
    putIfNotEmpty(out, "project", e.Project);
    out["routed"] = router_.HasHost(e.Host);
    return out;
  });
}

}  // namespace kestle::api
