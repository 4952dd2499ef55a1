/*
 * Checks how EndpointFromEnv turns the Docker client variables into an endpoint, and how it and
 * EngineClient::FromEnv fail. The first test is table-driven: each case installs its variables
 * through ClientEnv, which also unsets the managed variables the case does not name, so no case
 * sees another's settings. Each case then compares every endpoint field at once as a tuple.
 */
#include <map>

#include <gtest/gtest.h>

#include "provider/docker/engine_client.hpp"
#include "support/scoped_env.hpp"

namespace kestle::provider::docker {
namespace {

// The Docker client variables of one case, all others unset.
class ClientEnv : public kestle::testing::ScopedEnv {
 public:
  // ScopedEnv receives the managed names and this case's values. HOME is among them because, with
  // DOCKER_TLS_VERIFY set and no DOCKER_CERT_PATH, the certificate folder comes from HOME plus
  // "/.docker".
  explicit ClientEnv(const std::map<std::string, std::string>& values)
      : ScopedEnv({"DOCKER_HOST", "DOCKER_API_VERSION", "DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY", "HOME"}, values) {}
  // Lets a case pass its variables as a braced list of pairs, converted through a map.
  ClientEnv(std::initializer_list<std::pair<const std::string, std::string>> values)
      : ClientEnv(std::map<std::string, std::string>(values)) {}
};

TEST(DockerEndpoint, FromEnvironment) {
  using Kind = EngineEndpoint::Kind;
  struct Case {
    std::map<std::string, std::string> env;
    // kind, socket path or host, port, base path, tls, verify, cert path, api version
    std::tuple<Kind, std::string, std::string, std::string, bool, bool, std::string, std::string> want;
  };
  // Defaults the cases pin down: no DOCKER_HOST gives /var/run/docker.sock. A tcp host without a
  // port gets 2375, or 2376 once TLS is on. A trailing slash is cut from the base path, so
  // "/base/" becomes "/base". IPv6 brackets are removed, so "[::1]" becomes "::1".
  const Case cases[] = {
      {{}, {Kind::kUnix, "/var/run/docker.sock", "", "", false, false, "", ""}},
      {{{"DOCKER_HOST", "unix:///tmp/d.sock"}, {"DOCKER_API_VERSION", "1.41"}},
       {Kind::kUnix, "/tmp/d.sock", "", "", false, false, "", "1.41"}},
      {{{"DOCKER_HOST", "tcp://10.0.0.2"}}, {Kind::kTcp, "10.0.0.2", "2375", "", false, false, "", ""}},
      {{{"DOCKER_HOST", "tcp://engine:2375/base/"}}, {Kind::kTcp, "engine", "2375", "/base", false, false, "", ""}},
      {{{"DOCKER_HOST", "tcp://[::1]:3000"}}, {Kind::kTcp, "::1", "3000", "", false, false, "", ""}},
      // A certificate folder turns TLS on; only DOCKER_TLS_VERIFY makes it check the Engine.
      {{{"DOCKER_HOST", "tcp://engine"}, {"DOCKER_CERT_PATH", "/certs"}},
       {Kind::kTcp, "engine", "2376", "", true, false, "/certs", ""}},
      {{{"DOCKER_HOST", "tcp://engine:2376"}, {"DOCKER_CERT_PATH", "/certs"}, {"DOCKER_TLS_VERIFY", "1"}},
       {Kind::kTcp, "engine", "2376", "", true, true, "/certs", ""}},
      {{{"DOCKER_HOST", "tcp://engine:2376"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/home/dev"}},
       {Kind::kTcp, "engine", "2376", "", true, true, "/home/dev/.docker", ""}},
      // TLS settings do not apply to a unix socket.
      {{{"DOCKER_HOST", "unix:///s"}, {"DOCKER_CERT_PATH", "/certs"}, {"DOCKER_TLS_VERIFY", "1"}},
       {Kind::kUnix, "/s", "", "", false, false, "", ""}},
  };
  for (const auto& c : cases) {
    // Scoped to one iteration, so the variables are restored before the next case installs its
    // own.
    ClientEnv env(c.env);
    const auto e = EndpointFromEnv();
    ASSERT_TRUE(e) << e.error().message();
    // A unix endpoint is located by socket_path and a tcp one by host, so one tuple column covers
    // both kinds.
    const std::string& where = e->kind == Kind::kUnix ? e->socket_path : e->host;
    EXPECT_EQ(std::tuple(e->kind, where, e->port, e->base_path, e->tls, e->tls_verify, e->cert_path, e->api_version),
              c.want)
        << e->host_text;
  }
}

// Each unusable DOCKER_HOST must give the exact error text, and must also make
// EngineClient::FromEnv fail.
TEST(DockerEndpoint, RejectsAddressesItCannotUse) {
  const std::pair<const char*, const char*> cases[] = {
      {"ssh://me@engine", "unsupported Docker host \"ssh://me@engine\": only unix:// and tcp:// are supported"},
      {"/var/run/docker.sock",
       "unsupported Docker host \"/var/run/docker.sock\": only unix:// and tcp:// are supported"},
      {"unix://", "invalid Docker host \"unix://\": no socket path"},
      {"tcp://:2375", "invalid Docker host \"tcp://:2375\": no host"},
      {"tcp://[::1:2375", "invalid Docker host \"tcp://[::1:2375\": unclosed ["},
  };
  for (const auto& [host, message] : cases) {
    ClientEnv env({{"DOCKER_HOST", host}});
    const auto e = EndpointFromEnv();
    ASSERT_FALSE(e) << host;
    EXPECT_EQ(e.error().message(), message);
    EXPECT_FALSE(EngineClient::FromEnv()) << host;
  }
}

// The endpoint itself parses, so the failure comes from building the client. The error has to name
// the CA file inside the certificate folder.
TEST(DockerEndpoint, MissingTlsFilesFailTheClient) {
  ClientEnv env(
      {{"DOCKER_HOST", "tcp://engine:2376"}, {"DOCKER_CERT_PATH", "/nonexistent"}, {"DOCKER_TLS_VERIFY", "1"}});
  const auto client = EngineClient::FromEnv();
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message().find("/nonexistent/ca.pem"), std::string::npos) << client.error().message();
}

}  // namespace
}  // namespace kestle::provider::docker
