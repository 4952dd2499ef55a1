// The API documents that a running kestle on this machine cannot show (a
// process in a container, a host pattern without Docker), and the origin rule.
#include "api/handler.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/stdout_capture.hpp"

namespace kestle::api {
namespace {

using namespace std::chrono_literals;
using provider::docker::SelfIdentity;

// The configuration every case starts from. Cases overwrite only the fields they test.
config::Config settings() {
  config::Config cfg;
  cfg.BaseDomain = "unit.test";
  cfg.DashboardHost = "kestle.unit.test";
  cfg.DockerNetwork = "traefik";
  cfg.CertsDir = "/config/certs";
  cfg.RoutesFile = "/config/routes.yaml";
  return cfg;
}

// A handler over live components of its own; the process "started" 90 s ago.
struct Api {
  // The runtime's first two values appear as "version" and "uptimeSec" in the expected documents.
  // The first getter supplies "certDomains", and the last returns the expected hosts, captured by
  // value.
  explicit Api(config::Config c, std::vector<model::ExpectedHost> expected = {}) : cfg(std::move(c)) {
    handler = std::make_unique<Handler>(router, stats, docker, cfg,
                                        Runtime{"0123abcd", std::chrono::system_clock::now() - 90s, 9443, false, 9443},
                                        Getters{[] {
                                                  return std::vector<std::string>{"a.test", "unit.test"};
                                                },
                                                {},
                                                {},
                                                [expected] { return expected; }});
  }

  // Members are built in declaration order, so cfg, router, stats and docker exist before the
  // constructor body builds the handler from them. The handler, declared last, is destroyed first.
  config::Config cfg;
  router::Router router;
  stats::Collector stats{"kestle.unit.test"};
  provider::docker::DockerProvider docker{"traefik"};
  std::unique_ptr<Handler> handler;
};

// Each case gives a configuration and a container identity together with the exact JSON expected,
// so key order and escaping are checked as well as values.
TEST(SelfReport, ContainerFactsAndRestartCommand) {
  const SelfIdentity compose{"stack-kestle-1",
                             "stack",
                             "/home/dev/stack",
                             {{"/config", "/home/dev/stack/config"}, {"/config/certs", "/home/dev/certs"}}};
  // The fields shared by every document, from certDomains through labelDialects, in the order the
  // encoder writes them.
  const std::string tail =
      R"("certDomains":["a.test","unit.test"],"baseDomain":"unit.test","dashboardHost":"kestle.unit.test",)"
      R"("dockerNetwork":"traefik","labelPrefix":"kestle","labelDialects":["kestle.*","traefik.*","caddy*"],)";
  // The note appears only in the two in-Docker documents, between the container object and
  // staticOnly.
  const std::string note =
      "\"pidHostNote\":\"compose sets `pid: host`, so this binary is visible to `pgrep kestle` on the host "
      "\xe2\x80\x94 a PID hit is not evidence of a host-native run\",";
  struct Case {
    std::string name;
    bool in_docker;
    bool static_only;
    SelfIdentity identity;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"host-native", false, false, compose,
       R"({"version":"0123abcd","uptimeSec":90,"inDocker":false,"container":{},"staticOnly":false,)"
       R"("routesFile":"/config/routes.yaml","certsDir":"/config/certs",)" +
           tail + R"("restartCommand":"./kestle --port-redirect","expected":null})"},
      {"static-only", false, true, compose,
       R"({"version":"0123abcd","uptimeSec":90,"inDocker":false,"container":{},"staticOnly":true,)"
       R"("loopbackAddress":"127.0.0.2","routesFile":"/config/routes.yaml","certsDir":"/config/certs",)" +
           tail +
           R"("restartCommand":"./kestle --static-only --loopback-address 127.0.0.2 --listen-port 443 )"
           R"(--http-port 80 --routes-file /config/routes.yaml --certs-dir /config/certs","expected":null})"},
      // The routes file lies in a mounted folder, which is not resolved; the
      // certificates folder is mounted exactly. The container rule wins over static-only.
      {"compose container", true, true, compose,
       R"({"version":"0123abcd","uptimeSec":90,"inDocker":true,"container":{"containerName":"stack-kestle-1",)"
       R"("composeProject":"stack","workingDir":"/home/dev/stack","mounts":{"/config":"/home/dev/stack/config",)"
       R"("/config/certs":"/home/dev/certs"}},)" +
           note +
           R"("staticOnly":true,"loopbackAddress":"127.0.0.2","routesFile":"/config/routes.yaml",)"
           R"("certsDir":"/config/certs","certsDirHost":"/home/dev/certs",)" +
           tail +
           R"("restartCommand":"cd /home/dev/stack \u0026\u0026 docker compose up -d --build","expected":null})"},
      {"container the engine cannot describe",
       true,
       false,
       {},
       R"({"version":"0123abcd","uptimeSec":90,"inDocker":true,"container":{},)" + note +
           R"("staticOnly":false,"routesFile":"/config/routes.yaml","certsDir":"/config/certs",)" + tail +
           R"("restartCommand":"docker compose up -d --build","expected":null})"},
  };
  // Static-only cases also set the loopback address and both ports, which the restart command
  // repeats as flags.
  for (const auto& c : cases) {
    auto cfg = settings();
    cfg.InDocker = c.in_docker;
    cfg.StaticOnly = c.static_only;
    if (c.static_only) {
      cfg.LoopbackAddress = "127.0.0.2";
      cfg.ListenPort = 443;
      cfg.HTTPPort = 80;
    }
    Api api(cfg);
    // "expected" is null in every case because this Api's expected-host list defaults to empty.
    EXPECT_EQ(EncodeJSON(api.handler->SelfDocument(c.identity)), c.want) << c.name;
  }
}

// An expected host counts as routed when a route matches it by exact name or by its
// regular-expression host. gone.unit.test matches neither. Empty why and project fields are left
// out, and <, > and & are escaped.
TEST(SelfReport, ExpectedHostsRoutedByNameOrPattern) {
  kestle::testing::StdoutCapture console;  // the router's change lines
  Api api(settings(), {{"app.unit.test", "the <app> & its API", "web"},
                       {"feature-1.preview.unit.test", "", ""},
                       {"gone.unit.test", "", "web"}});
  // The second route's host is a regular expression, which feature-1.preview.unit.test matches.
  api.router.Update(
      {{"app.unit.test", false, "/api", "http://10.0.0.2:80", true, false, "static", ""},
       {"^.+\\.preview\\.unit\\.test$", true, "/", "http://10.0.0.3:80", false, false, "traefik", "preview"}});
  const std::string doc = EncodeJSON(api.handler->SelfDocument({}));
  const std::string want =
      R"("expected":[{"host":"app.unit.test","why":"the \u003capp\u003e \u0026 its API","project":"web",)"
      R"("routed":true},{"host":"feature-1.preview.unit.test","routed":true},)"
      R"({"host":"gone.unit.test","project":"web","routed":false}]})";
  // Only the end of the document is compared; the fields before "expected" are covered by the test
  // above.
  ASSERT_TRUE(doc.ends_with(want)) << doc;
}

// With no development URL, only the dashboard host over https is allowed, with or without a
// numeric port. Another scheme, a longer host, a malformed or empty port, another host, "null" and
// an empty origin are refused.
TEST(CrossOrigin, OnlyTheDashboardAndTheDevelopmentServerMayRead) {
  struct Case {
    std::string dev_url;
    std::string origin;
    bool allowed;
  };
  // A development URL adds its own origin. Its scheme and host compare case-insensitively, its
  // path and trailing slash are ignored, and an explicit default port matches an origin without
  // one. A different port, or a URL without a scheme, allows nothing.
  const std::vector<Case> cases = {
      {"", "https://kestle.unit.test", true},
      {"", "https://kestle.unit.test:9443", true},
      {"", "http://kestle.unit.test", false},
      {"", "https://kestle.unit.test.evil.test", false},
      {"", "https://kestle.unit.test:9443x", false},
      {"", "https://kestle.unit.test:", false},
      {"", "https://app.unit.test", false},
      {"", "null", false},
      {"", "", false},
      {"http://LOCALHOST:5173/", "http://localhost:5173", true},
      {"http://localhost:5173", "http://localhost:5174", false},
      {"https://dev.unit.test:443/ui", "https://dev.unit.test", true},
      {"http://[::1]:5173", "http://[::1]:5173", true},
      {"localhost:5173", "localhost:5173", false},
  };
  for (const auto& c : cases) {
    auto cfg = settings();
    cfg.ViteDevURL = c.dev_url;
    Api api(cfg);
    // An allowed origin is echoed back unchanged, and a refused one gives an empty string.
    EXPECT_EQ(api.handler->AllowedOrigin(c.origin), c.allowed ? c.origin : "") << c.dev_url << " " << c.origin;
  }
}

}  // namespace
}  // namespace kestle::api
