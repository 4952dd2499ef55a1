// The container image and compose.yaml, run for real on the private test
// engine from a folder laid out like a checkout: the image builds from the
// Dockerfile, a labelled container on the network is reached through the
// published ports by its name, the self report names the container, its
// Compose project and the host paths of its mounts, and `kestle doctor` on the
// host passes against it. Needs root (ports 443 and 80, a mount namespace).
//
// The engine reaches no image registry: debian:bookworm-slim is made by
// scripts/debian-image.sh (cached in KESTLE_CACHE_DIR, default
// /var/cache/kestle), and the build stage shares a compiler cache kept there
// too (a Redis server that this test runs), so that only the first run on a
// machine compiles everything.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"
#include "private_trust.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using provider::docker::testing::Docker;
using provider::docker::testing::EngineDir;
using provider::docker::testing::EngineHost;
using provider::docker::testing::Sandbox;
using testing::CommandResult;
using testing::Process;
using testing::RunCommand;
using testing::TempDir;

std::string cacheDir() {
  const char* dir = std::getenv("KESTLE_CACHE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/var/cache/kestle";
}

// Runs `program` with `args` and the environment of the deployment; waits at most `timeout`.
CommandResult run(const std::string& program, std::vector<std::string> args,
                  const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout,
                  const std::string& cwd = "") {
  Process p(program, {.args = std::move(args),
                      .env = env,
                      .unset_env = {"DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "DOCKER_API_VERSION"},
                      .cwd = cwd});
  CommandResult r;
  const auto status = p.Wait(timeout);
  r.status = status.value_or(-1);
  if (!status) p.Signal(SIGKILL);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// Repeats `command` until its output contains `needle`, at most `timeout`.
::testing::AssertionResult eventually(const std::string& command, const std::string& needle,
                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  CommandResult r;
  do {
    r = RunCommand(command, 10s);
    if (r.out.find(needle) != std::string::npos) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return ::testing::AssertionFailure() << command << " never printed " << needle << "; last: " << r.out << r.err;
}

// Everything the Compose run needs, made once for the whole suite.
struct Stack {
  TempDir dir;  // the "checkout": the build context, compose.yaml, routes.yaml, certs
  std::unique_ptr<testing::PrivateTrust> trust;
  std::unique_ptr<Sandbox> box;
  std::unique_ptr<Process> ccache;
  int ccache_port = 0;
  std::map<std::string, std::string> env;
  std::string ca;
  std::string problem;  // why the stack could not be brought up

  std::string checkout() const { return fs::canonical(dir.path()).string(); }

  CommandResult compose(std::vector<std::string> args, std::chrono::milliseconds timeout = 120s) {
    args.insert(args.begin(), {"-f", "compose.yaml", "-f", "compose.test.yaml"});
    return run("/usr/bin/docker-compose", std::move(args), env, timeout, dir.path());
  }

  std::string up() {
    // A copy of the files that the build context takes from the checkout
    // (the "!" lines of .dockerignore), beside the Compose files.
    for (const std::string name : {"Dockerfile", ".dockerignore", "compose.yaml"}) {
      fs::copy_file(fs::path(KESTLE_SOURCE_DIR) / name, dir / name);
    }
    std::istringstream ignore(testing::ReadFile(KESTLE_SOURCE_DIR "/.dockerignore"));
    for (std::string line; std::getline(ignore, line);) {
      if (!line.starts_with("!")) continue;
      const fs::path rel = fs::path(line.substr(1)).lexically_normal();
      fs::create_directories((dir / rel.parent_path().string()));
      fs::copy(fs::path(KESTLE_SOURCE_DIR) / rel, dir / rel.string(), fs::copy_options::recursive);
    }

    // The certificate the way users make it, with mkcert's CA kept in the
    // test folder and added to the test's private copy of the trusted roots.
    trust = std::make_unique<testing::PrivateTrust>(dir.path());
    if (!trust->error().empty()) return "trusted roots: " + trust->error();
    const auto certs =
        RunCommand(trust->Wrap(fmt::format("cd '{}' && env -u JAVA_HOME HOME='{}' CAROOT='{}' '{}'", dir.path(),
                                           dir.path(), dir / "mkcert", KESTLE_SOURCE_DIR "/scripts/certs.sh")));
    if (certs.status != 0) return "scripts/certs.sh: " + certs.err;
    ca = dir / "mkcert/rootCA.pem";
    testing::WriteFile(dir / "routes.yaml", "routes: []\nexpect:\n  - host: web.localtest.me\n    why: the web page\n");

    const std::string engine_socket = EngineHost().substr(std::string("unix://").size());
    box = std::make_unique<Sandbox>();
    env = {{"DOCKER_HOST", EngineHost()},
           {"DOCKER_NETWORK", box->network()},
           {"DOCKER_SOCKET", engine_socket},
           // docker-compose builds with the docker command of the engine's own
           // package, which has BuildKit built in.
           {"PATH", "/usr/bin:/usr/sbin:/bin:/sbin"},
           {"COMPOSE_DOCKER_CLI_BUILD", "1"},
           {"DOCKER_BUILDKIT", "1"},
           {"BUILDKIT_PROGRESS", "plain"},
           {"KESTLE_CACHE_DIR", cacheDir()}};

    const auto base = run(KESTLE_SOURCE_DIR "/scripts/debian-image.sh", {}, env, 20min);
    if (base.status != 0) return "scripts/debian-image.sh: " + base.err;

    // The shared compiler cache: a Redis server whose data is kept in the cache folder.
    fs::create_directories(cacheDir() + "/ccache");
    ccache_port = testing::FreePort();
    ccache = std::make_unique<Process>(
        "/usr/bin/redis-server",
        Process::Options{.args = {"--bind", "127.0.0.1", "--port", std::to_string(ccache_port), "--dir",
                                  cacheDir() + "/ccache", "--dbfilename", "ccache.rdb", "--save", "", "--appendonly",
                                  "no", "--maxmemory", "2gb", "--maxmemory-policy", "allkeys-lru"}});
    if (!ccache->WaitForStdout("Ready to accept connections", 60s)) return "redis-server: " + ccache->Stdout();

    // Only what the test engine needs: host networking for the build (its
    // containers have no route out) and the shared compiler cache.
    testing::WriteFile(dir / "compose.test.yaml",
                       fmt::format("services:\n  kestle:\n    build:\n      context: .\n      network: host\n"
                                   "      args:\n        CCACHE_REMOTE_STORAGE: redis://127.0.0.1:{}\n",
                                   ccache_port));
    const auto started = std::chrono::steady_clock::now();
    const auto build = compose({"build"}, 45min);
    std::cout << "image build: "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
    if (build.status != 0) {
      return "docker-compose build: " +
             build.err.substr(build.err.size() - std::min<std::size_t>(build.err.size(), 4000));
    }
    const auto upped = compose({"up", "-d"});
    if (upped.status != 0) return "docker-compose up: " + upped.err;
    const auto id = compose({"ps", "-q", "kestle"});
    const auto image = Docker({"inspect", "-f", "{{.Image}}", id.out.substr(0, id.out.find('\n'))});
    const auto bytes = Docker({"image", "inspect", "-f", "{{.Size}}", image.out.substr(0, image.out.find('\n'))});
    std::cout << "image size: " << bytes.out;
    // Started after kestle, so that it is found through the Engine's events.
    box->Run("kt-web", {.labels = {{"kestle.host", "web.localtest.me"}, {"kestle.port", "80"}}});
    return "";
  }

  ~Stack() {
    if (!env.empty()) {
      const auto logs = compose({"logs", "--no-color"});
      if (::testing::Test::HasFailure()) std::cout << "kestle's log:\n" << logs.out << logs.err;
      compose({"down"});
    }
    if (ccache) RunCommand(fmt::format("redis-cli -p {} save", ccache_port), 120s);
  }
};

class ComposeDeployment : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = new Stack;
    if (::geteuid() != 0) {
      stack_->problem = "the Compose test needs root (ports 443 and 80, a private mount namespace)";
      return;
    }
    for (const char* tool : {"docker-compose", "curl", "openssl", "unshare", "redis-server", "redis-cli", "mkcert",
                             "/usr/sbin/update-ca-certificates"}) {
      if (!testing::HaveTool(tool)) {
        stack_->problem = fmt::format("required tool missing: {}", tool);
        return;
      }
    }
    if (!provider::docker::testing::EngineProblem().empty()) {
      stack_->problem = "Docker test engine unavailable: " + provider::docker::testing::EngineProblem();
      return;
    }
    stack_->problem = stack_->up();
  }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  void SetUp() override {
    if (stack_->problem.empty()) return;
    if (testing::InCI() || stack_->box) FAIL() << stack_->problem;
    GTEST_SKIP() << stack_->problem;
  }

  // curl to a name under localtest.me on this machine, trusting the test CA.
  static std::string curl(const std::string& args) {
    return fmt::format(
        "curl -sS --cacert '{}' --resolve web.localtest.me:443:127.0.0.1 "
        "--resolve web.localtest.me:80:127.0.0.1 --resolve kestle.localtest.me:443:127.0.0.1 {}",
        stack_->ca, args);
  }

  static Stack* stack_;
};

Stack* ComposeDeployment::stack_ = nullptr;

TEST_F(ComposeDeployment, ALabelledContainerIsReachedByItsName) {
  EXPECT_TRUE(eventually(curl("https://web.localtest.me/"), "kestle test upstream\n", 30s));
  EXPECT_TRUE(eventually(curl("-o /dev/null -w '%{http_code} %{redirect_url}' http://web.localtest.me/a?b=1"),
                         "301 https://web.localtest.me/a?b=1", 10s));
}

// The published TCP entry point "redis" (16379 to 6379): TLS ends in kestle,
// whose server name picks the container behind it (here a web server, spoken
// to in plain HTTP through the tunnel).
TEST_F(ComposeDeployment, ATcpEntryPointReachesAContainerByServerName) {
  stack_->box->Run("kt-tcp", {.labels = {{"traefik.enable", "true"},
                                         {"traefik.tcp.routers.cache.rule", "HostSNI(`cache.localtest.me`)"},
                                         {"traefik.tcp.routers.cache.entrypoints", "redis"},
                                         {"traefik.tcp.services.cache.loadbalancer.server.port", "80"}}});
  EXPECT_TRUE(eventually(fmt::format("printf 'GET / HTTP/1.0\r\n\r\n' | openssl s_client -quiet -verify_return_error "
                                     "-CAfile '{}' -servername cache.localtest.me -connect 127.0.0.1:16379 2>&1",
                                     stack_->ca),
                         "kestle test upstream\n", 30s));
}

TEST_F(ComposeDeployment, TheSelfReportAndTheDoctorNameTheContainerAndItsHostPaths) {
  const auto id = stack_->compose({"ps", "-q", "kestle"});
  ASSERT_EQ(id.status, 0) << id.err;
  const auto inspect = Docker({"inspect", id.out.substr(0, id.out.find('\n'))});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  const auto container = nlohmann::json::parse(inspect.out).at(0);
  const std::string name = container.at("Name").get<std::string>().substr(1);
  const std::string project = container.at("Config").at("Labels").value("com.docker.compose.project", "");
  ASSERT_FALSE(project.empty());
  const std::string checkout = stack_->checkout();

  const auto self = RunCommand(curl("https://kestle.localtest.me/api/self"));
  ASSERT_EQ(self.status, 0) << self.err;
  const auto report = nlohmann::json::parse(self.out);
  EXPECT_EQ(report.at("inDocker"), true);
  EXPECT_EQ(report.at("container").at("containerName"), name);
  EXPECT_EQ(report.at("container").at("composeProject"), project);
  EXPECT_EQ(report.at("container").at("workingDir"), checkout);
  EXPECT_EQ(report.at("routesFile"), "/app/routes.yaml");
  EXPECT_EQ(report.at("routesFileHost"), checkout + "/routes.yaml");
  EXPECT_EQ(report.at("certsDir"), "/app/certs");
  EXPECT_EQ(report.at("certsDirHost"), checkout + "/certs");
  EXPECT_EQ(report.at("certDomains"), nlohmann::json::array({"localtest.me"}));
  EXPECT_EQ(report.at("dockerNetwork"), stack_->box->network());
  EXPECT_EQ(report.at("restartCommand"), "cd " + checkout + " && docker compose up -d --build");

  // The doctor on the host asks https://kestle.localtest.me/ on port 443: a
  // private /etc/hosts points that name here, and it trusts the certificate
  // through the trusted roots that scripts/certs.sh added mkcert's CA to.
  ASSERT_TRUE(eventually(curl("https://web.localtest.me/"), "kestle test upstream\n", 30s));
  testing::WriteFile(stack_->dir / "hosts", "127.0.0.1 localhost kestle.localtest.me\n");
  const auto doctor = RunCommand(stack_->trust->Wrap(
      fmt::format("exec env -u HTTPS_PROXY -u https_proxy HOST_GATEWAY_IP=127.0.0.1 '{}' doctor", KESTLE_BINARY),
      fmt::format("mount --bind '{}' /etc/hosts", stack_->dir / "hosts")));
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  for (const std::string& part : std::vector<std::string>{
           fmt::format("\nPaths on this host (as kestle sees them mounted)\n"
                       "  routes file    {}/routes.yaml\n"
                       "  certs dir      {}/certs\n",
                       checkout, checkout),
           "  in docker      true\n",
           fmt::format("  container      {} (compose project {})\n  checkout       {}\n", name, project, checkout),
           "  certs loaded   [localtest.me]\n",
           fmt::format("  restart with   cd {} && docker compose up -d --build\n", checkout),
           std::string("\nExpected hosts\n  ok       web.localtest.me\n"),
       }) {
    EXPECT_NE(doctor.out.find(part), std::string::npos) << part << "\nin:\n" << doctor.out;
  }
}

}  // namespace
}  // namespace kestle
