// `kestle doctor` end to end: a kestle on port 443 (the doctor always asks
// there) with a test CA trusted through SSL_CERT_FILE, and the doctor run in
// a private mount namespace whose /etc/hosts maps the dashboard names to
// 127.0.0.1. Needs root, as CI runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dashboard_support.hpp"

namespace kestle {
namespace {

using testing::dashboard::InContainer;
using testing::dashboard::Kestle;

class DoctorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Binding port 443 and `unshare --mount` both need root.
    if (::geteuid() != 0) {
      // In CI a missing root is a failure rather than a skip, so these tests cannot pass there by
      // being skipped.
      if (testing::InCI()) FAIL() << "the doctor tests need root (port 443, a private mount namespace)";
      GTEST_SKIP() << "not root";
    }
    KESTLE_REQUIRE_TOOL("unshare");
    KESTLE_REQUIRE_TOOL("mount");
    KESTLE_REQUIRE_TOOL("openssl");
    // This adds a second pair next to the fixture's e2e.test one. The doctor then lists both in
    // "certs loaded", and a TLS handshake for kestle.other.test succeeds, so that case can reach
    // its HTTP 404.
    ASSERT_TRUE(testing::MakeCertPair(kestle_.CertsDir(), "other.test", kestle_.Dir()));
    // Both dashboard names resolve to loopback. The file is bind-mounted over /etc/hosts only
    // inside the doctor's own mount namespace, so the machine's real hosts file is never changed.
    testing::WriteFile(hosts(), "127.0.0.1 localhost\n127.0.0.1 kestle.e2e.test kestle.other.test\n");
  }

  std::string hosts() const { return kestle_.Dir() + "/hosts"; }

  // Runs the doctor with `flags` and `env` in a mount namespace of its own.
  testing::CommandResult doctor(const std::string& flags, const std::string& env = "BASE_DOMAIN=e2e.test") {
    // The listed variables, including the HTTPS proxy ones, are cleared so the calling environment
    // cannot change where the request goes. SSL_CERT_FILE trusts the test CA. `env` is spliced in
    // unquoted, so it may hold several assignments. The mount runs inside the new namespace, and
    // exec makes the doctor's exit status the command's status.
    return testing::RunCommand(
        fmt::format("env -u VITE_DEV_URL -u HTTPS_PROXY -u https_proxy SSL_CERT_FILE='{}' HOST_GATEWAY_IP=127.0.0.1 {} "
                    "unshare --mount sh -c \"mount --bind '{}' /etc/hosts && exec '{}' doctor {}\"",
                    kestle_.CaFile(), env, hosts(), testing::dashboard::FixtureBinary(), flags));
  }
  std::string flags() const {
    // These point at the same routes file and certs dir the fixture's kestle uses, so the doctor
    // resolves the same configuration.
    return fmt::format("--static-only --routes-file '{}' --certs-dir '{}'", kestle_.RoutesFile(), kestle_.CertsDir());
  }

  // The configuration section the doctor prints for `flags()`.
  std::string configuration(const std::string& domain = "e2e.test") const {
    // "kestle V" is what masked() turns the real version line into.
    return fmt::format(
        "kestle V\n\n"
        "Configuration (resolved locally, true whether or not kestle is running)\n"
        "  routes file    {}\n"
        "  certs dir      {}\n"
        "  base domain    {}\n"
        "  dashboard      https://kestle.{}\n"
        "  static-only    HTTP/HTTPS on 127.0.0.1 only; no Docker discovery, TCP or SNI\n",
        kestle_.RoutesFile(), kestle_.CertsDir(), domain, domain);
  }
  std::string running() const {
    // The restart advice depends on where the tests run. Outside a container it repeats the
    // instance's own settings, with listen port 443 and the fixture's HTTP port.
    const std::string restart =
        InContainer() ? "docker compose up -d --build"
                      : fmt::format(
                            "./kestle --static-only --loopback-address 127.0.0.1 --listen-port 443 --http-port {} "
                            "--routes-file {} --certs-dir {}",
                            kestle_.HTTPPort(), kestle_.RoutesFile(), kestle_.CertsDir());
    // "Ns" is the masked uptime. fmt prints the bool InContainer() as true or false.
    std::string out = fmt::format(
        "\nRunning\n"
        "  uptime         Ns\n"
        "  in docker      {}\n"
        "  static-only    bound to 127.0.0.1\n"
        "  certs loaded   [e2e.test other.test]\n"
        "  restart with   {}\n",
        InContainer(), restart);
    // This note is printed only when running inside a container.
    if (InContainer()) {
      out +=
          "\n  note: compose sets `pid: host`, so this binary is visible to `pgrep kestle` on the host \xe2\x80\x94 a "
          "PID hit is not evidence of a host-native run\n";
    }
    return out;
  }
  static std::string masked(const std::string& out) {
    // The version is either a 40-hex-digit id or "dev". The ^ matches only at the start of the
    // output.
    static const std::regex kVersion("^kestle ([0-9a-f]{40}|dev)\n");
    static const std::regex kUptime("\n  uptime         \\d+s\n");
    // The version is replaced first, then the uptime digits, so the expected text stays fixed from
    // run to run.
    return std::regex_replace(std::regex_replace(out, kVersion, "kestle V\n"), kUptime, "\n  uptime         Ns\n");
  }

  // The test waits for `installed`, a line from kestle's log, so the doctor only runs once the
  // reload has taken effect.
  void routes(const std::string& yaml, const std::string& installed) {
    kestle_.WriteRoutes(yaml);
    ASSERT_TRUE(kestle_.process().WaitForStdout(installed));
  }

  Kestle kestle_;
};

TEST_F(DoctorE2E, NotReachableWhenNothingListens) {
  const auto r = doctor(flags());
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string out = masked(r.out);
  // Only the head and tail are compared, because the dial error text between them depends on the
  // system.
  const std::string head = configuration() + "\nNot reachable at https://kestle.e2e.test/api/self: dial tcp ";
  const std::string tail =
      "\n  kestle is down, or something else holds the port.\n"
      "  Start it:  docker compose up -d --build   (from the kestle checkout)\n"
      "  A `pgrep kestle` hit does NOT mean it is running host-native \xe2\x80\x94\n"
      "  compose sets `pid: host`, so the containerised binary shows up as a host process.\n";
  EXPECT_TRUE(out.starts_with(head)) << out;
  EXPECT_TRUE(out.ends_with(tail)) << out;
}

// A port that takes the connection and never answers: the exchange is cut
// off by the doctor's time limit.
TEST_F(DoctorE2E, NotReachableWhenNothingAnswers) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // SO_REUSEADDR lets the bind succeed even if an earlier test's kestle on 443 left connections in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(443);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The listener stays open for the whole doctor run and is closed only after it returns.
  const auto r = doctor(flags());
  ::close(listener);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(masked(r.out).starts_with(configuration() +
                                        "\nNot reachable at https://kestle.e2e.test/api/self: no answer within 3s\n"))
      << r.out;
}

TEST_F(DoctorE2E, DiagnosesARunningInstance) {
  ASSERT_TRUE(kestle_.Start({"--static-only"}, {}, 443));

  // There is one route but three expected hosts: app is served, api has a `why`, and web has none.
  // Two hosts are missing, so the doctor must exit with 1.
  routes(
      "routes:\n  - host: app.e2e.test\n    target: 3000\n"
      "expect:\n  - host: app.e2e.test\n    why: the front end\n  - host: api.e2e.test\n    why: the API\n"
      "  - host: web.e2e.test\n",
      "app.e2e.test/ -> http://127.0.0.1:3000");
  auto r = doctor(flags());
  EXPECT_EQ(r.status, 1) << r.err;
  // "why it matters" is printed only for an entry that declares `why`, so web.e2e.test gets a
  // single line.
  EXPECT_EQ(masked(r.out),
            configuration() + running() +
                "\nExpected hosts\n"
                "  ok       app.e2e.test\n"
                "  MISSING  api.e2e.test\n"
                "           why it matters: the API\n"
                "  MISSING  web.e2e.test\n"
                "\n2 expected host(s) have no route. A missing route means the service behind it\n"
                "is down \xe2\x80\x94 routes for label-discovered containers only exist while they run.\n");

  // The test waits for the api line because app.e2e.test already had this route before the edit.
  // With every expected host served, the status becomes 0, and `why` is not shown for hosts that
  // are ok.
  routes(
      "routes:\n  - hosts: [app.e2e.test, api.e2e.test]\n    target: 3000\n"
      "expect:\n  - host: app.e2e.test\n  - host: api.e2e.test\n    why: the API\n",
      "api.e2e.test/ -> http://127.0.0.1:3000");
  r = doctor(flags());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(masked(r.out), configuration() + running() +
                               "\nExpected hosts\n"
                               "  ok       app.e2e.test\n"
                               "  ok       api.e2e.test\n");

  // With every route removed, the only proof that the reload happened is the removal line for app.
  routes("routes: []\n", "-     app.e2e.test/ -> http://127.0.0.1:3000");
  r = doctor(flags());
  EXPECT_EQ(r.status, 0) << r.err;
  // With no `expect:` list there is nothing to miss, so the doctor exits with 0.
  EXPECT_EQ(masked(r.out),
            configuration() + running() + "\nNo expected hosts declared (add an `expect:` list to routes.yaml).\n");

  // Another base domain: the doctor asks kestle.other.test, which the
  // instance does not serve as its dashboard (its proxy answers 404).
  r = doctor(flags(), "BASE_DOMAIN=other.test");
  // The TLS handshake succeeds with the other.test certificate, but kestle.other.test is not this
  // instance's dashboard.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(masked(r.out).starts_with(configuration("other.test") +
                                        "\nNot reachable at https://kestle.other.test/api/self: HTTP 404\n"))
      << r.out;
}

TEST_F(DoctorE2E, RejectedSettingsPrintNothingButTheMessage) {
  // Conflicting flags are refused before any configuration is printed. The doctor writes the bare
  // message to stderr, while the server in the frame tests logs it to stdout as an ERROR line.
  const auto r = doctor("--static-only --port-redirect");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestle: --static-only cannot be combined with --port-redirect\n");
}

}  // namespace
}  // namespace kestle
