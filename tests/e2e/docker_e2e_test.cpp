// The real binary against the private test Docker Engine: a container that
// asks for a host name by label is reachable through kestle under that name,
// and loses its route when it stops.
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle {
namespace {

using namespace std::chrono_literals;
using provider::docker::testing::EngineHost;
using provider::docker::testing::Sandbox;
using testing::Process;
using testing::RunCommand;
using testing::TempDir;

// The test asks for no static routes, so the only route it checks is the one kestle finds from the
// container's labels.
TEST(DockerE2E, ContainerIsServedByItsLabelHostName) {
  KESTLE_REQUIRE_ENGINE();
  KESTLE_REQUIRE_TOOL("curl");
  KESTLE_REQUIRE_TOOL("openssl");
  TempDir dir;
  std::filesystem::create_directories(dir / "certs");
  // curl below trusts dir/ca.pem, so the certificate for dock.test is made in certs and the CA is
  // written under dir.path().
  ASSERT_TRUE(testing::MakeCertPair(dir / "certs", "dock.test", dir.path()));
  // The route list is empty but explicit, so every route in this test comes from Docker labels.
  testing::WriteFile(dir / "routes.yaml", "routes: []\n");

  Sandbox box;
  // The labels ask for host web.dock.test with upstream port 80. The returned id is kept so the
  // same container can be stopped later.
  const std::string web = box.Run("kt-web", {.labels = {{"kestle.host", "web.dock.test"}, {"kestle.port", "80"}}});
  // This is the container's address on the sandbox network. It is used only to predict the exact
  // route line kestle logs.
  const std::string address = box.Address(web);

  const int port = testing::FreePort();
  Process kestle(KESTLE_BINARY,
                 Process::Options{
                     .args = {"--listen-port", std::to_string(port), "--http-port", std::to_string(testing::FreePort()),
                              "--routes-file", dir / "routes.yaml", "--certs-dir", dir / "certs"},
                     .env = {{"BASE_DOMAIN", "dock.test"},
                             {"DOCKER_HOST", EngineHost()},
                             {"DOCKER_NETWORK", box.network()},
                             // Keeps the host address away from this machine's real gateway.
                             {"HOST_GATEWAY_IP", "127.0.0.1"}},
                     .unset_env = {"DOCKER_API_VERSION", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"}});
  const std::string route_line = "web.dock.test/ -> http://" + address + ":80";
  ASSERT_TRUE(kestle.WaitForStdout("kestle ready on")) << kestle.Stdout(true);
  // The test waits for the route to be installed before any request, so the first curl cannot get
  // a 404.
  ASSERT_TRUE(kestle.WaitForStdout("+     " + route_line)) << kestle.Stdout(true);

  const std::string authority = "web.dock.test:" + std::to_string(port);
  const std::string curl = "curl -sS --cacert '" + (dir / "ca.pem") + "' --resolve " + authority +
                           ":127.0.0.1 -w ' %{http_code}' 'https://" + authority + "/'";
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    // substr(4) drops the leading "curl" from the shared command. For example, "curl --http1.1"
    // joined with " -sS ..." gives "curl --http1.1 -sS ...".
    const auto r = RunCommand("curl " + protocol + curl.substr(4));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kestle test upstream\n 200") << protocol;
  }

  // The test waits for the removal line before probing, so the request cannot race the route going
  // away.
  box.Stop(web);
  ASSERT_TRUE(kestle.WaitForStdout("-     " + route_line)) << kestle.Stdout(true);
  // With no protocol flag, curl negotiates on its own. -sS without -f does not fail on a 404, so
  // the status is still 0 and the body comes from kestle itself.
  const auto gone = RunCommand(curl);
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, "No route for web.dock.test\n 404");

  // SIGTERM is the clean stop, so kestle must exit with status zero.
  kestle.Signal(SIGTERM);
  EXPECT_EQ(kestle.Wait(), 0);
}

}  // namespace
}  // namespace kestle
