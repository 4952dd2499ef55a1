// The topology and self report of the real binary outside static-only mode,
// with containers on the private test Docker Engine (an own-label route, a
// Traefik-style host pattern, the Traefik container), a TCP route and
// passthrough domains, which put the SNI router in front: the HTTPS server
// then listens on 127.0.0.1:9444.
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dashboard_support.hpp"
#include "engine_fixture.hpp"

namespace kestle {
namespace {

using namespace std::chrono_literals;
using provider::docker::testing::EngineHost;
using provider::docker::testing::kTraefikTestImage;
using provider::docker::testing::Sandbox;
using testing::dashboard::InContainer;
using testing::dashboard::Kestle;
using testing::dashboard::Masked;

// One real kestle with static, Docker, Traefik-label, TCP and passthrough routes at once; both
// JSON bodies are compared as exact strings.
TEST(ApiDockerE2E, TopologyAndSelfWithContainersTcpRoutesAndPassthrough) {
  KESTLE_REQUIRE_ENGINE();
  KESTLE_REQUIRE_TOOL("curl");
  Sandbox box;
  // A route from kestle's own labels.
  const std::string web = box.Run("kt-web", {.labels = {{"kestle.host", "web.e2e.test"}, {"kestle.port", "80"}}});
  // A route taken from Traefik labels with a HostRegexp rule, reported later under source
  // "traefik".
  const std::string pattern =
      box.Run("kt-re", {.labels = {{"traefik.enable", "true"},
                                   {"traefik.http.routers.re.rule", "HostRegexp(`^re-.+\\.e2e\\.test$`)"},
                                   {"traefik.http.services.re.loadbalancer.server.port", "80"}}});
  // The Traefik container, named as a passthrough target below.
  const std::string traefik = box.Run("kt-traefik", {.image = kTraefikTestImage});

  const int tcp_port = testing::FreePort();
  // The expect list checks one host per route kind plus absent.e2e.test, which no route serves.
  Kestle kestle(fmt::format(
      "routes:\n  - host: files.e2e.test\n    target: 8080\n"
      "tcp:\n  - host: db.e2e.test\n    target: db:5432\n    listen: {}\n"
      "passthrough:\n  - domain: shop.test\n    target: traefik\n  - domain: legacy.test\n    target: 127.0.0.1:8443\n"
      "expect:\n  - host: web.e2e.test\n  - host: re-1.e2e.test\n  - host: absent.e2e.test\n",
      tcp_port));
  ASSERT_TRUE(kestle.Start({}, {{"DOCKER_HOST", EngineHost()}, {"DOCKER_NETWORK", box.network()}}));
  // 9444 is the HTTPS server port the topology must report once the SNI router takes 443.
  kestle.UseHTTPSPort(9444);

  // Docker routes arrive after the start; wait for both containers.
  nlohmann::json topology;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Parsing without exceptions yields a discarded value on a non-JSON body; the is_object check
    // then keeps the loop going.
    topology = nlohmann::json::parse(kestle.Get("/api/topology").body, nullptr, false);
    // Stops only once both containers are listed and Traefik's IP is known.
    if (topology.is_object() && topology["containers"].size() == 2 && !topology["traefik"]["ip"].is_null()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(topology["containers"].size(), 2u) << topology.dump();

  const std::string web_target = "http://" + box.Address(web) + ":80";
  const std::string re_target = "http://" + box.Address(pattern) + ":80";
  // Field order, route order (docker, static, traefik) and the trailing newline all count. "mode"
  // and the SNI router's port depend on how kestle runs. Passthrough domains appear as
  // "*.shop.test" and "*.legacy.test".
  const std::string want_topology = fmt::format(
      R"({{"mode":"{mode}","sniRouter":{{"listenPort":443,"port":{listen}}},"httpsServer":{{"port":9444}},)"
      R"("httpRedirect":{{"port":{http},"redirectPort":80}},)"
      R"("traefik":{{"ip":"{traefik}","port":443,"domains":["*.shop.test","*.legacy.test"]}},)"
      R"("routes":[{{"hostname":"web.e2e.test","path":"/","target":"{web}","stripPath":false,"source":"docker",)"
      R"("containerName":"{web_name}"}},)"
      R"({{"hostname":"files.e2e.test","path":"/","target":"http://127.0.0.1:8080","stripPath":false,)"
      R"("source":"static"}},)"
      R"({{"hostname":"^re-.+\\.e2e\\.test$","path":"/","target":"{re}","stripPath":false,"source":"traefik",)"
      R"("containerName":"{re_name}"}}],)"
      R"("containers":[{{"name":"{web_name}","hostname":"web.e2e.test","target":"{web}","source":"docker"}},)"
      R"({{"name":"{re_name}","hostname":"^re-.+\\.e2e\\.test$","target":"{re}","source":"docker"}}],)"
      R"("staticRoutes":[{{"hostname":"files.e2e.test","target":"http://127.0.0.1:8080","source":"static"}}],)"
      R"("tcpRoutes":[{{"hostname":"db.e2e.test","listenPort":{tcp},"target":"db:5432","source":"static"}}]}})"
      "\n",
      fmt::arg("mode", InContainer() ? "docker" : "host-native"), fmt::arg("listen", kestle.Port()),
      fmt::arg("http", kestle.HTTPPort()), fmt::arg("traefik", box.Address(traefik)), fmt::arg("web", web_target),
      fmt::arg("web_name", web), fmt::arg("re", re_target), fmt::arg("re_name", pattern), fmt::arg("tcp", tcp_port));
  EXPECT_EQ(kestle.Get("/api/topology").body, want_topology);

  // Outside a container: no container facts and the host-native restart
  // command; inside one (this test engine knows no container of that name):
  // an empty identity and the Compose command.
  const std::string container_part =
      InContainer() ? R"("inDocker":true,"container":{},"pidHostNote":"compose sets `pid: host`, so this binary is )"
                      "visible to `pgrep kestle` on the host \xe2\x80\x94 a PID hit is not evidence of a host-native "
                      "run\","
                    : R"("inDocker":false,"container":{},)";
  // Masked replaces the version and uptime with V and N. restartCommand depends on InContainer(),
  // and absent.e2e.test must read "routed":false.
  const std::string want_self =
      R"({"version":V,"uptimeSec":N,)" + container_part +
      fmt::format(R"("staticOnly":false,"routesFile":"{}","certsDir":"{}","certDomains":["e2e.test"],)"
                  R"("baseDomain":"e2e.test","dashboardHost":"kestle.e2e.test","dockerNetwork":"{}",)"
                  R"("labelPrefix":"kestle","labelDialects":["kestle.*","traefik.*","caddy*"],"restartCommand":"{}",)",
                  kestle.RoutesFile(), kestle.CertsDir(), box.network(),
                  InContainer() ? "docker compose up -d --build" : "./kestle --port-redirect") +
      R"("expected":[{"host":"web.e2e.test","routed":true},{"host":"re-1.e2e.test","routed":true},)"
      R"({"host":"absent.e2e.test","routed":false}]})"
      "\n";
  EXPECT_EQ(Masked(kestle.Get("/api/self").body), want_self);
}

}  // namespace
}  // namespace kestle
