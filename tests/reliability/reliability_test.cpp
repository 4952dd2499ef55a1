// The real binary against hostile clients (tests/reliability/attack.py over
// TLS on loopback, testssl.sh): memory stays bounded under unfinished heads
// and made-up host names, deadlines end connections that hold it, malformed
// request bodies are the client's fault, h2c upgrades never tunnel past the
// proxy, and the TLS settings offer nothing obsolete.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/client/client_support.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Process;
using testing::RunCommand;
using testing::TempDir;

// Resident memory of a process in KiB (0 when it cannot be read).
std::size_t residentKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// Polls `condition` until it holds, at most `timeout`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class Reliability : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("curl");
    KESTLE_REQUIRE_TOOL("openssl");
    KESTLE_REQUIRE_PYTHON();
    std::filesystem::create_directories(dir_ / "certs");
    ASSERT_TRUE(testing::MakeCertPair(dir_ / "certs", "rel.test", dir_.path()));
    upstream_.emplace();
    ASSERT_TRUE(upstream_->ok());
  }

  void TearDown() override {
    if (kestle_) {
      kestle_->Signal(SIGTERM);
      kestle_->Wait();
    }
  }

  void startKestle(std::map<std::string, std::string> env = {}) {
    port_ = testing::FreePort();
    testing::WriteFile(dir_ / "routes.yaml", fmt::format("routes:\n  - host: app.rel.test\n    target: "
                                                         "http://127.0.0.1:{}\n",
                                                         upstream_->port()));
    env.emplace("BASE_DOMAIN", "rel.test");
    kestle_.emplace(KESTLE_BINARY,
                    Process::Options{.args = {"--static-only", "--listen-port", std::to_string(port_), "--http-port",
                                              std::to_string(testing::FreePort()), "--routes-file",
                                              dir_ / "routes.yaml", "--certs-dir", dir_ / "certs"},
                                     .env = std::move(env)});
    ASSERT_TRUE(kestle_->WaitForStdout("kestle ready on")) << kestle_->Stdout(true);
  }

  std::string attackCommand(const std::string& host, const std::string& scenario, int n = 0) const {
    return fmt::format("/usr/bin/python3 {}/tests/reliability/attack.py {} {} {} {}", KESTLE_SOURCE_DIR, port_, host,
                       scenario, n);
  }
  testing::CommandResult attack(const std::string& host, const std::string& scenario, int n = 0) const {
    return RunCommand(attackCommand(host, scenario, n));
  }

  // Resident memory around an attack that holds its connections until it is
  // terminated: before it, while held, and after (once back within 10 MiB
  // of before, waited for at most 30 s).
  struct Spike {
    std::size_t before = 0;
    std::size_t held = 0;
    std::size_t after = 0;
    bool released = false;
    std::string out;  // what the attacker printed
  };
  Spike spike(const std::string& scenario, int n) const {
    Spike s;
    s.before = residentKiB(kestle_->pid());
    EXPECT_GT(s.before, 0u);
    Process attacker("/bin/sh", Process::Options{.args = {"-c", "exec " + attackCommand("app.rel.test", scenario, n)}});
    EXPECT_TRUE(attacker.WaitForStdout("holding", 240s)) << attacker.Stdout();
    s.held = residentKiB(kestle_->pid());
    s.out = attacker.Stdout();
    attacker.Signal(SIGTERM);
    attacker.Wait();
    s.released = eventually([&] { return (s.after = residentKiB(kestle_->pid())) <= s.before + 10 * 1024; }, 30s);
    std::printf("%s %d: resident KiB before %zu, while held %zu, after %zu\n", scenario.c_str(), n, s.before, s.held,
                s.after);
    return s;
  }

  json apiStats() const {
    const auto r =
        RunCommand(fmt::format("curl -sS --cacert '{}' --resolve kestle.rel.test:{}:127.0.0.1 "
                               "https://kestle.rel.test:{}/api/stats",
                               dir_ / "ca.pem", port_, port_));
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  TempDir dir_;
  std::optional<testing::client::PyUpstream> upstream_;
  int port_ = 0;
  std::optional<Process> kestle_;
};

TEST_F(Reliability, UnfinishedHeadsStayWithinTheMemoryBound) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's shadow memory and its quarantine of freed blocks make
  // resident memory say nothing about the program's own use.
  GTEST_SKIP() << "resident memory is the sanitizer's, not kestle's";
#endif
  startKestle();
  const Spike s = spike("heads", 1000);
  EXPECT_LT(s.held, 128u * 1024);
  // Every connection is either held or was refused with 431.
  int open = 0, refused = 0;
  ASSERT_EQ(std::sscanf(s.out.c_str(), "holding %d refused %d", &open, &refused), 2) << s.out;
  EXPECT_EQ(open + refused, 1000);
  EXPECT_GT(refused, 0);
  // The memory goes back once the clients have gone.
  EXPECT_TRUE(s.released);
  // Still serving.
  const auto r =
      RunCommand(fmt::format("curl -sS --cacert '{}' --resolve app.rel.test:{}:127.0.0.1 "
                             "https://app.rel.test:{}/echo -o /dev/null -w '%{{http_code}}'",
                             dir_ / "ca.pem", port_, port_));
  EXPECT_EQ(r.out, "200") << r.err;
}

TEST_F(Reliability, MadeUpHostNamesAddBoundedStatistics) {
  startKestle();
  const int requests = 12'000;
  const auto r = attack("rel.test", "hosts", requests);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("answered {}\n", requests + 12));
  const json stats = apiStats();
  ASSERT_TRUE(stats.is_object());
  EXPECT_EQ(stats["hostStats"].size(), 10'000u);
  EXPECT_EQ(stats["edgeStats"].size(), 10'000u);
  EXPECT_EQ(stats["totalRequests"], requests + 12);
}

TEST_F(Reliability, MalformedChunkedBodiesAreAnswered400AsClientErrors) {
  startKestle();
  const auto r = attack("app.rel.test", "chunked");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name :
       {"plus-sign", "hex-prefix", "overflow", "bare-lf", "crlf-in-quoted-extension", "chunk-longer-than-size"}) {
    EXPECT_NE(r.out.find(fmt::format("{} 400 closed\n", name)), std::string::npos) << name << " in\n" << r.out;
  }
  EXPECT_TRUE(kestle_->WaitForStdoutCount("Client error: app.rel.test/echo", 6)) << kestle_->Stdout(true);
  EXPECT_EQ(kestle_->Stdout(true).find("Proxy error"), std::string::npos) << kestle_->Stdout(true);
}

TEST_F(Reliability, H2cUpgradeIsForwardedAsAPlainRequest) {
  startKestle();
  const auto r = attack("app.rel.test", "h2c");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto newline = r.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, newline), "HTTP/1.1 200 OK");
  const json echo = json::parse(r.out.substr(newline + 1), nullptr, false);
  ASSERT_TRUE(echo.is_object()) << r.out;
  for (const auto& h : echo["headers"]) {
    const std::string name = h[0].get<std::string>();
    EXPECT_NE(name, "Upgrade");
    EXPECT_NE(name, "Http2-Settings");
    EXPECT_NE(name, "HTTP2-Settings");
  }
}

TEST_F(Reliability, DeadlinesEndConnectionsThatHoldTheServer) {
  startKestle({{"KESTLE_HANDSHAKE_TIMEOUT_MS", "300"}, {"KESTLE_IDLE_TIMEOUT_MS", "500"}});
  EXPECT_EQ(attack("app.rel.test", "silent").out, "closed\n");
  EXPECT_EQ(attack("app.rel.test", "idle").out, "200 closed\n");
}

TEST_F(Reliability, TlsOffersOnlyCurrentProtocolsAndAeadSuites) {
  KESTLE_REQUIRE_TOOL("testssl");
  startKestle();
  const std::string report = dir_ / "testssl.json";
  const auto r =
      RunCommand(fmt::format("testssl --quiet --color 0 --warnings off --jsonfile '{}' -p -s -P -L "
                             "127.0.0.1:{}",
                             report, port_));
  std::ifstream in(report);
  const json findings = json::parse(in, nullptr, false);
  ASSERT_TRUE(findings.is_array()) << r.out << r.err;
  std::map<std::string, std::string> by_id;
  for (const auto& f : findings) by_id[f["id"].get<std::string>()] = f["finding"].get<std::string>();
  for (const char* id : {"SSLv2", "SSLv3", "TLS1", "TLS1_1", "cipherlist_AVERAGE", "cipherlist_3DES_IDEA",
                         "cipherlist_LOW", "cipherlist_NULL", "cipherlist_aNULL", "cipherlist_EXPORT"}) {
    EXPECT_EQ(by_id[id], "not offered") << id;
  }
  EXPECT_EQ(by_id["TLS1_2"], "offered");
  EXPECT_TRUE(by_id["TLS1_3"].starts_with("offered")) << by_id["TLS1_3"];
  EXPECT_EQ(by_id["cipherlist_STRONG"], "offered");
  EXPECT_EQ(by_id["LUCKY13"], "not vulnerable");
  EXPECT_EQ(by_id["cipher_order"].find("client"), std::string::npos) << by_id["cipher_order"];
}

TEST_F(Reliability, MemoryComesBackAfterASpikeOfIdleTlsConnections) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory is the sanitizer's, not kestle's";
#endif
  startKestle();
  const int connections = 2000;
  const Spike s = spike("hold", connections);
  int open = 0;
  ASSERT_EQ(std::sscanf(s.out.c_str(), "holding %d", &open), 1) << s.out;
  EXPECT_EQ(open, connections);
  // About 20 KiB each (TLS state and the connection's coroutines) over what
  // kestle holds at rest.
  EXPECT_LT(s.held, s.before + connections * 32u);
  EXPECT_TRUE(s.released);
}

// The server keeps no session cache: resumption rests on tickets alone.
TEST_F(Reliability, SessionsResumeByTicketsInTls12And13) {
  startKestle();
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    const std::string session = dir_ / (std::string("session") + version);
    const auto handshake = [&](const char* session_flag) {
      // A request answered with a close: the client reads until the end, so
      // a TLS 1.3 ticket (sent after the handshake) reaches it too.
      return RunCommand(
          fmt::format("printf 'GET /echo HTTP/1.1\\r\\nHost: app.rel.test\\r\\nConnection: close\\r\\n\\r\\n' | "
                      "openssl s_client -ign_eof {} -connect 127.0.0.1:{} -servername app.rel.test {} '{}'",
                      version, port_, session_flag, session));
    };
    const auto first = handshake("-sess_out");
    EXPECT_NE(first.out.find("\nNew, TLSv1."), std::string::npos) << version << first.out << first.err;
    const auto second = handshake("-sess_in");
    EXPECT_NE(second.out.find("\nReused, TLSv1."), std::string::npos) << version << second.out << second.err;
  }
}

}  // namespace
}  // namespace kestle
