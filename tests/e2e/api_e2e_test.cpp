// The dashboard host of the real binary in static-only mode: the API
// documents as whole texts (empty, then populated through a live edit of the
// routes file), the limit of the request list, preflights, which origins may
// read, and the front door's split between the API, the dashboard files and
// the reverse proxy.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dashboard_support.hpp"
#include "net/client/client_support.hpp"

namespace kestle {
namespace {

using testing::dashboard::Answer;
using testing::dashboard::InContainer;
using testing::dashboard::Kestle;
using testing::dashboard::Masked;

// Each test gets a fresh kestle (its own temporary folder, certificate pair and empty routes file)
// and a Python upstream that routes can point at.
class ApiE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("curl");
    KESTLE_REQUIRE_TOOL("openssl");
    KESTLE_REQUIRE_PYTHON();
    // The upstream is held in an optional and built only here, after the requirement checks above,
    // and before kestle starts.
    upstream_.emplace();
    ASSERT_TRUE(upstream_->ok());
    ASSERT_TRUE(kestle_.Start());
  }

  // The upstream's base URL has no trailing slash, so it matches the "target" fields in the
  // expected JSON exactly.
  std::string upstream() const { return "http://127.0.0.1:" + std::to_string(upstream_->port()); }

  // The document at `path`: checks the JSON answer's framing, returns its masked text.
  std::string document(const std::string& path) {
    // Get with no extra arguments sends no Origin header, so the allow-origin check below expects
    // no such header.
    const Answer a = kestle_.Get(path);
    EXPECT_EQ(a.status, 200) << path << " " << a.error;
    EXPECT_EQ(a.Header("content-type"), "application/json") << path;
    EXPECT_EQ(a.Header("vary"), "Origin") << path;
    EXPECT_EQ(a.Header("access-control-allow-origin"), std::nullopt) << path;
    // A Content-Length equal to the received body size shows the document arrived whole, with
    // nothing chunked or cut off.
    EXPECT_EQ(a.Header("content-length"), std::to_string(a.body.size())) << path;
    // Masking replaces uptimes, timestamps, durations and the version, so whole texts can be
    // compared exactly.
    return Masked(a.body);
  }

  // The self report's middle part that depends on where this test runs.
  std::string selfHead() const {
    // Outside a container the report carries an empty container object and no note.
    if (!InContainer()) return R"("inDocker":false,"container":{},)";
    // The note's dash is written as raw UTF-8 bytes, so the expected text requires the server to
    // emit that character unescaped.
    return R"("inDocker":true,"container":{},"pidHostNote":"compose sets `pid: host`, so this binary is visible )"
           "to `pgrep kestle` on the host \xe2\x80\x94 a PID hit is not evidence of a host-native run\",";
  }
  // The expected restart command has to hold the same ports, routes file and certificates folder
  // that Start passed to this run.
  std::string restartCommand() const {
    if (InContainer()) return "docker compose up -d --build";
    return fmt::format(
        "./kestle --static-only --loopback-address 127.0.0.1 --listen-port {} --http-port {} --routes-file {} "
        "--certs-dir {}",
        kestle_.Port(), kestle_.HTTPPort(), kestle_.RoutesFile(), kestle_.CertsDir());
  }

  // Members are destroyed in reverse order, so kestle_ is stopped (its destructor sends SIGTERM)
  // before the upstream it proxies to goes away.
  std::optional<testing::client::PyUpstream> upstream_;
  Kestle kestle_;
};

TEST_F(ApiE2E, DocumentsEmptyThenPopulated) {
  // The doubled braces are literal braces in fmt, and {0} fills both fields with the HTTP port.
  const std::string redirect = fmt::format(R"("httpRedirect":{{"port":{0},"redirectPort":{0}}})", kestle_.HTTPPort());
  const std::string self_tail = fmt::format(
      R"("staticOnly":true,"loopbackAddress":"127.0.0.1","routesFile":"{}","certsDir":"{}",)"
      R"("certDomains":["e2e.test"],"baseDomain":"e2e.test","dashboardHost":"kestle.e2e.test",)"
      R"("dockerNetwork":"traefik","labelPrefix":"kestle","labelDialects":["kestle.*","traefik.*","caddy*"],)"
      R"("restartCommand":"{}",)",
      kestle_.RoutesFile(), kestle_.CertsDir(), restartCommand());
  // The head ends with a comma, so the empty and populated bodies can be appended to it.
  const std::string topology_head = fmt::format(R"({{"mode":"{}","sniRouter":null,"httpsServer":{{"port":{}}},{},)",
                                                InContainer() ? "docker" : "host-native", kestle_.Port(), redirect);

  EXPECT_EQ(document("/api/health"), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(document("/api/stats"), "{\"edgeStats\":{},\"hostStats\":{},\"totalRequests\":0,\"uptime\":N}\n");
  EXPECT_EQ(document("/api/requests"), "[]\n");
  // With nothing configured, the list fields are null rather than empty arrays, while
  // /api/requests above is [].
  EXPECT_EQ(document("/api/topology"),
            topology_head + R"("traefik":{"ip":null,"port":0,"domains":null},"routes":null,"containers":null,)"
                            R"("staticRoutes":null,"tcpRoutes":null})"
                            "\n");
  EXPECT_EQ(document("/api/self"), R"({"version":V,"uptimeSec":N,)" + selfHead() + self_tail + "\"expected\":null}\n");

  // A live edit fills every document; a route for the dashboard host itself is never used.
  kestle_.WriteRoutes(
      fmt::format("routes:\n"
                  "  - host: app.e2e.test\n    target: {0}\n"
                  "  - host: api.e2e.test\n    path: /api\n    strip: true\n    target: {0}\n"
                  "  - host: kestle.e2e.test\n    target: {0}\n"
                  "expect:\n"
                  "  - host: app.e2e.test\n    why: the <app> & its API\n"
                  "  - host: missing.e2e.test\n    why: billing\n    project: shop\n",
                  upstream()));
  // Waiting for the log line of the last route makes sure the reload has been applied before any
  // request is sent.
  ASSERT_TRUE(kestle_.process().WaitForStdout("kestle.e2e.test/ -> " + upstream()));
  // The two requests to kestle.e2e.test go to the dashboard itself: /api/health to the API and
  // /hello to the page shell. Neither reaches the upstream, even though a route for that host
  // exists.
  for (const auto& [host, path, status] :
       std::vector<std::tuple<std::string, std::string, int>>{{"app.e2e.test", "/hello?x=1", 200},
                                                              {"api.e2e.test", "/api/users", 200},
                                                              {"nothing.e2e.test", "/x", 404},
                                                              {"kestle.e2e.test", "/api/health", 200},
                                                              {"kestle.e2e.test", "/hello", 200}}) {
    EXPECT_EQ(kestle_.Get(path, "", host).status, status) << host << path;
  }
  // The dashboard host is neither counted nor logged.
  EXPECT_EQ(kestle_.process().Stdout(true).find("GET kestle.e2e.test/"), std::string::npos);

  // The list is newest first and holds only the three proxied requests. The query "?x=1" is
  // dropped from the logged path, and the unrouted host shows the target "none".
  EXPECT_EQ(document("/api/requests"),
            R"([{"timestamp":N,"method":"GET","hostname":"nothing.e2e.test","path":"/x","target":"none",)"
            R"("status":404,"durationMs":D},)"
            R"({"timestamp":N,"method":"GET","hostname":"api.e2e.test","path":"/api/users","target":")" +
                upstream() + R"(","status":200,"durationMs":D},)" +
                R"({"timestamp":N,"method":"GET","hostname":"app.e2e.test","path":"/hello","target":")" + upstream() +
                R"(","status":200,"durationMs":D}])" + "\n");
  // Each host saw one request. Only the 404 is counted in errorCount.
  const std::string counters_ok = R"({"totalRequests":1,"errorCount":0,"avgDurationMs":D,"lastRequestAt":N})";
  const std::string counters_404 = R"({"totalRequests":1,"errorCount":1,"avgDurationMs":D,"lastRequestAt":N})";
  EXPECT_EQ(document("/api/stats"),
            R"({"edgeStats":{"api.e2e.test-\u003e)" + upstream() + "\":" + counters_ok + R"(,"app.e2e.test-\u003e)" +
                upstream() + "\":" + counters_ok + R"(,"nothing.e2e.test-\u003enone":)" + counters_404 +
                R"(},"hostStats":{"api.e2e.test":)" + counters_ok + R"(,"app.e2e.test":)" + counters_ok +
                R"(,"nothing.e2e.test":)" + counters_404 + R"(},"totalRequests":3,"uptime":N})" + "\n");
  // fmt prints a bool as true or false, which gives a valid JSON value for stripPath.
  const auto route = [&](const std::string& host, const std::string& path, bool strip) {
    return fmt::format(R"({{"hostname":"{}","path":"{}","target":"{}","stripPath":{},"source":"static"}})", host, path,
                       upstream(), strip);
  };
  const auto static_route = [&](const std::string& host) {
    return fmt::format(R"({{"hostname":"{}","target":"{}","source":"static"}})", host, upstream());
  };
  // Both lists keep the routes file's order and include the dashboard host's route, which is
  // listed but never used for proxying.
  EXPECT_EQ(document("/api/topology"),
            topology_head + R"("traefik":{"ip":null,"port":0,"domains":null},"routes":[)" +
                route("app.e2e.test", "/", false) + "," + route("api.e2e.test", "/api", true) + "," +
                route("kestle.e2e.test", "/", false) + R"(],"containers":null,"staticRoutes":[)" +
                static_route("app.e2e.test") + "," + static_route("api.e2e.test") + "," +
                static_route("kestle.e2e.test") + R"(],"tcpRoutes":null})" + "\n");
  EXPECT_EQ(document("/api/self"),
            R"({"version":V,"uptimeSec":N,)" + selfHead() + self_tail +
                R"("expected":[{"host":"app.e2e.test","why":"the \u003capp\u003e \u0026 its API","routed":true},)"
                R"({"host":"missing.e2e.test","why":"billing","project":"shop","routed":false}]})"
                "\n");
}

// curl's URL globbing [1-55] makes 55 requests in order within one process, so /r55 is the newest.
TEST_F(ApiE2E, RequestListLimit) {
  // 55 requests to an unrouted host, /r1 the oldest.
  const auto made = testing::RunCommand(
      fmt::format("curl -sS --http1.1 -o /dev/null --cacert '{0}' --resolve nothing.e2e.test:{1}:127.0.0.1 "
                  "'https://nothing.e2e.test:{1}/r[1-55]'",
                  kestle_.CaFile(), kestle_.Port()));
  ASSERT_EQ(made.status, 0) << made.err;
  struct Case {
    std::string query;
    std::size_t count;
    std::string newest;
  };
  // An absent, empty, non-numeric, zero, negative or trailing-junk limit falls back to 50. %2B5
  // decodes to +5 and is accepted, the first of two limits wins, and 2000 returns all 55 stored
  // requests.
  const std::vector<Case> cases = {
      {"", 50, "/r55"},           {"?limit=", 50, "/r55"},         {"?limit=abc", 50, "/r55"},
      {"?limit=0", 50, "/r55"},   {"?limit=-3", 50, "/r55"},       {"?limit=5", 5, "/r55"},
      {"?limit=%2B5", 5, "/r55"}, {"?limit=5&limit=7", 5, "/r55"}, {"?limit=2000", 55, "/r55"},
      {"?limit=5x", 50, "/r55"},  {"?limit=1", 1, "/r55"},
  };
  for (const auto& c : cases) {
    const auto doc = nlohmann::json::parse(kestle_.Get("/api/requests" + c.query).body);
    ASSERT_EQ(doc.size(), c.count) << c.query;
    EXPECT_EQ(doc.front()["path"], c.newest) << c.query;
    // The oldest entry returned is /r(55 - count + 1). For example, with limit 5 the list runs
    // from /r55 down to /r51.
    EXPECT_EQ(doc.back()["path"], "/r" + std::to_string(55 - c.count + 1)) << c.query;
  }
}

TEST_F(ApiE2E, PreflightsAndOrigins) {
  const std::string own = "https://kestle.e2e.test:" + std::to_string(kestle_.Port());
  struct Case {
    std::string method;
    std::string path;
    std::string origin;
    int status;
    std::optional<std::string> allowed;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", "/", "", 204, std::nullopt},
      {"OPTIONS", "/assets/index-3f9a1c7e.js", own, 204, own},
      {"OPTIONS", "/api/requests", "https://evil.test", 204, std::nullopt},
      {"GET", "/api/requests", own, 200, own},
      {"GET", "/api/requests", "https://kestle.e2e.test", 200, "https://kestle.e2e.test"},
      {"GET", "/api/requests", "https://evil.test", 200, std::nullopt},
      {"GET", "/api/self", "http://kestle.e2e.test", 200, std::nullopt},
      {"POST", "/api/health", own, 200, own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " from " + c.origin);
    // The method goes in with -X, and an Origin header is added only when the case names one.
    const Answer a = kestle_.Get(c.path, "-X " + c.method + (c.origin.empty() ? "" : " -H 'Origin: " + c.origin + "'"));
    EXPECT_EQ(a.status, c.status) << a.error;
    EXPECT_EQ(a.Header("access-control-allow-origin"), c.allowed);
    // Vary: Origin is expected on every answer, including those that allow no origin.
    EXPECT_EQ(a.Header("vary"), "Origin");
    // Preflights carry the allowed methods and headers but no body and no content type.
    if (c.method == "OPTIONS") {
      EXPECT_EQ(a.Header("access-control-allow-methods"), "GET, OPTIONS");
      EXPECT_EQ(a.Header("access-control-allow-headers"), "content-type");
      EXPECT_EQ(a.Header("content-type"), std::nullopt);
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_EQ(a.Header("content-type"), "application/json");
    }
  }
}

TEST_F(ApiE2E, FrontDoorSplitsByHostPathAndMethod) {
  // A route for the dashboard host itself shows that the front door keeps that host's traffic away
  // from the proxy.
  kestle_.WriteRoutes("routes:\n  - host: kestle.e2e.test\n    target: " + upstream() + "\n");
  ASSERT_TRUE(kestle_.process().WaitForStdout("kestle.e2e.test/ -> " + upstream()));
  const std::string port = std::to_string(kestle_.Port());
  // The page shell, expected for any path that is not exactly one of the API documents.
  const std::string shell = testing::ReadFile(std::string(KESTLE_SOURCE_DIR) + "/tests/api/fixture_ui/index.html");
  struct Case {
    std::string method;
    std::string host;
    std::string path;
    int status;
    std::string body_start;
  };
  // The Host port and query strings are ignored, and %68 is decoded before the path is matched.
  // Trailing slashes, unknown /api paths and /api itself get the shell. A differently cased host,
  // a trailing dot or an IPv6 literal is not the dashboard host, so those requests reach the proxy
  // and its 404.
  const std::vector<Case> cases = {
      {"GET", "kestle.e2e.test:" + port, "/api/health", 200, "{\"status\":\"ok\"}"},
      {"GET", "kestle.e2e.test", "/api/health?verbose=1", 200, "{\"status\":\"ok\"}"},
      {"GET", "kestle.e2e.test", "/api/%68ealth", 200, "{\"status\":\"ok\"}"},
      {"GET", "kestle.e2e.test", "/api/self", 200, "{\"version\":"},
      {"GET", "kestle.e2e.test", "/api/stats", 200, "{\"edgeStats\":"},
      {"GET", "kestle.e2e.test", "/api/requests", 200, "["},
      {"GET", "kestle.e2e.test", "/api/topology", 200, "{\"mode\":"},
      {"POST", "kestle.e2e.test", "/api/stats", 200, "{\"edgeStats\":"},
      {"GET", "kestle.e2e.test", "/api/self/", 200, shell},
      {"GET", "kestle.e2e.test", "/api/unknown", 200, shell},
      {"GET", "kestle.e2e.test", "/api", 200, shell},
      {"GET", "kestle.e2e.test", "/", 200, shell},
      {"OPTIONS", "kestle.e2e.test", "/", 204, ""},
      {"OPTIONS", "kestle.e2e.test", "/settings", 204, ""},
      {"GET", "KESTLE.e2e.test", "/api/health", 404, "No route for KESTLE.e2e.test\n"},
      {"GET", "kestle.e2e.test.", "/api/health", 404, "No route for kestle.e2e.test.\n"},
      {"GET", "[::1]:" + port, "/api/health", 404, "No route for [\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.host + c.path);
    const Answer a = kestle_.Get(c.path, "-X " + c.method + " -H 'Host: " + c.host + "'");
    EXPECT_EQ(a.status, c.status) << a.error;
    // Only the start of each body is checked, because the API documents go on past the given
    // prefix.
    EXPECT_TRUE(a.body.starts_with(c.body_start)) << a.body;
  }
  // Only the three requests for other hosts reached the proxy.
  EXPECT_EQ(nlohmann::json::parse(kestle_.Get("/api/stats").body)["totalRequests"], 3);
}

}  // namespace
}  // namespace kestle
