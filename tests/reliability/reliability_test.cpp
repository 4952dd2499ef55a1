// The real binary against hostile clients (tests/reliability/attack.py over
// TLS on loopback, testssl.sh): memory stays bounded under unfinished heads
// and made-up host names, deadlines end connections that hold it, malformed
// request bodies are the client's fault, h2c upgrades never tunnel past the
// proxy, and the TLS settings offer nothing obsolete.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
                                                         "http://127.0.0.1:{}\n{}",
                                                         upstream_->port(), extra_routes_));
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
  std::string extra_routes_;  // more entries of "routes", written by startKestle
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

// nginx on a free loopback port of its own, answering every request with 200
// and logging each one's target to `access.log` once it is done with it. All
// its files stay in its folder.
class Nginx {
 public:
  explicit Nginx(const std::string& dir) : dir_(dir), port_(testing::FreePort()) {
    std::filesystem::create_directories(dir_ + "/tmp");
    testing::WriteFile(dir_ + "/nginx.conf", fmt::format(R"(worker_processes 1;
pid nginx.pid;
events {{ worker_connections 1024; }}
http {{
  client_body_temp_path tmp/body;
  proxy_temp_path tmp/proxy;
  fastcgi_temp_path tmp/fastcgi;
  uwsgi_temp_path tmp/uwsgi;
  scgi_temp_path tmp/scgi;
  log_format target '$request_uri $status';
  access_log access.log target;
  client_header_timeout 3s;
  client_body_timeout 3s;
  server {{
    listen 127.0.0.1:{};
    location / {{ return 200 "$request_method $request_uri\n"; }}
  }}
}}
)",
                                                         port_));
    process_.emplace("/usr/sbin/nginx",
                     Process::Options{.args = {"-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log", "-g",
                                               "daemon off; master_process off;"}});
  }
  ~Nginx() {
    process_->Signal(SIGTERM);
    process_->Wait();
  }
  int port() const { return port_; }
  bool ready() const {
    return eventually([&] { return RunCommand(fmt::format("curl -sf http://127.0.0.1:{}/ready", port_)).status == 0; },
                      10s);
  }
  // The access log's lines so far.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/access.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string dir_;
  int port_;
  std::optional<Process> process_;
};

// Request-smuggling and desync shapes (tests/reliability/smuggle.py) through
// kestle to a real nginx: for each, what the client got and how many requests
// reached nginx. A shape's own request is /s/<name>/front; a request hidden in
// it is /s/<name>/smuggled and must never reach nginx. HTTP/1.1 heads whose
// framing is ambiguous are refused before anything goes upstream; HTTP/2
// requests that HTTP/2 itself forbids are reset by the library before kestle
// sees them.
TEST_F(Reliability, SmuggledRequestsNeverReachTheUpstream) {
  KESTLE_REQUIRE_TOOL("/usr/sbin/nginx");
  std::filesystem::create_directories(dir_ / "nginx");
  Nginx nginx(dir_ / "nginx");
  ASSERT_TRUE(nginx.ready());
  extra_routes_ = fmt::format("  - host: nginx.rel.test\n    target: http://127.0.0.1:{}\n", nginx.port());
  startKestle();
  const auto r = RunCommand(
      fmt::format("/usr/bin/python3 {}/tests/reliability/smuggle.py {} nginx.rel.test", KESTLE_SOURCE_DIR, port_),
      300s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // nginx logs a request when it is done with it; a body that never ends is
  // given up after its 3 s body timeout.
  std::this_thread::sleep_for(4s);
  const std::vector<std::string> log = nginx.requests();
  const auto reached = [&](const std::string& name) {
    return std::ranges::count_if(log, [&](const std::string& line) { return line.starts_with("/s/" + name + "/"); });
  };
  // A shape whose head goes upstream before its body turns out malformed (as
  // with any streaming proxy) may reach nginx once, or not at all when kestle
  // finds the fault first.
  constexpr int kAtMostOne = -1;
  struct Shape {
    std::string name;
    std::string outcome;  // what the client got
    int reached;          // requests nginx saw
  };
  const std::vector<Shape> shapes = {
      {"cl-te", "400 closed", 0},
      {"te-cl", "400 closed", 0},
      {"te-te-second-value", "400 closed", 0},
      {"te-unknown-coding", "501 closed", 0},
      {"te-chunked-not-last", "501 closed", 0},
      {"te-space-before-colon", "400 closed", 0},
      {"te-tab-value", "200 open", 1},
      {"te-upper-case", "200 open", 1},
      {"te-quoted", "400 closed", 0},
      {"te-folded", "400 closed", 0},
      {"te-vertical-tab", "400 closed", 0},
      {"te-with-cl-zero", "400 closed", 0},
      {"cl-duplicate-equal", "400 closed", 0},
      {"cl-duplicate-conflict", "400 closed", 0},
      {"cl-list", "400 closed", 0},
      {"cl-plus-sign", "400 closed", 0},
      {"cl-minus-sign", "400 closed", 0},
      {"cl-inner-space", "400 closed", 0},
      {"cl-hex", "400 closed", 0},
      {"cl-overflow", "400 closed", 0},
      {"cl-space-before-colon", "400 closed", 0},
      {"cl-folded", "400 closed", 0},
      {"cl-body-holds-request", "200 open", 1},
      {"chunk-size-plus", "400 closed", kAtMostOne},
      {"chunk-size-hex-prefix", "400 closed", kAtMostOne},
      {"chunk-size-overflow", "400 closed", kAtMostOne},
      {"chunk-size-bare-lf", "400 closed", kAtMostOne},
      {"chunk-ext-bare-cr", "400 closed", kAtMostOne},
      {"chunk-longer-than-size", "400 closed", kAtMostOne},
      {"chunk-trailer-bare-lf", "400 closed", kAtMostOne},
      {"head-bare-lf", "400 closed", 0},
      {"head-bare-cr", "400 closed", 0},
      {"head-nul-in-value", "400 closed", 0},
      {"pipelined-after-rejected", "400 closed", 0},
      {"h2-cl-shorter-than-data", "reset PROTOCOL_ERROR", kAtMostOne},
      {"h2-cl-longer-than-data", "reset PROTOCOL_ERROR", kAtMostOne},
      {"h2-cl-duplicate-conflict", "reset PROTOCOL_ERROR", 0},
      {"h2-transfer-encoding", "reset PROTOCOL_ERROR", 0},
      {"h2-connection", "reset PROTOCOL_ERROR", 0},
      {"h2-keep-alive", "reset PROTOCOL_ERROR", 0},
      {"h2-upgrade", "reset PROTOCOL_ERROR", 0},
      {"h2-te-not-trailers", "reset PROTOCOL_ERROR", 0},
      {"h2-crlf-in-value", "reset PROTOCOL_ERROR", 0},
      {"h2-lf-in-value", "reset PROTOCOL_ERROR", 0},
      {"h2-crlf-in-name", "reset PROTOCOL_ERROR", 0},
      {"h2-crlf-in-path", "reset PROTOCOL_ERROR", 0},
      {"h2-space-in-method", "reset PROTOCOL_ERROR", 0},
      {"h2-crlf-in-authority", "reset PROTOCOL_ERROR", 0},
      {"h2-upper-case-name", "reset PROTOCOL_ERROR", 0},
      {"h2-colon-in-name", "reset PROTOCOL_ERROR", 0},
      {"h2-pseudo-after-regular", "reset PROTOCOL_ERROR", 0},
      {"h2-body-holds-request", "200", 1},
      {"h2-body-without-length", "200", 1},
  };
  for (const auto& shape : shapes) {
    const std::string line = shape.name + " " + shape.outcome + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << shape.name << " in\n" << r.out;
    if (shape.reached == kAtMostOne) {
      EXPECT_LE(reached(shape.name), 1) << shape.name;
    } else {
      EXPECT_EQ(reached(shape.name), shape.reached) << shape.name;
    }
  }
  EXPECT_EQ(std::ranges::count(r.out, '\n'), static_cast<long>(shapes.size())) << r.out;
  for (const auto& line : log) EXPECT_EQ(line.find("/smuggled"), std::string::npos) << line;
}

// HTTP/2 floods against the real binary, one connection each, in turn
// (attack.py h2-<flood>, at most 5 s each): the attacking connection is ended
// or held back as the HTTP/2 library does, resident memory stays bounded, and
// a well-behaved client is served while each flood runs and after it.
TEST_F(Reliability, Http2FloodsLeaveOtherClientsServed) {
  startKestle();
  const std::string curl = fmt::format(
      "curl -sS --http2 --max-time 10 --cacert '{}' --resolve app.rel.test:{}:127.0.0.1 "
      "https://app.rel.test:{}/echo -o /dev/null -w '%{{http_code}}'",
      dir_ / "ca.pem", port_, port_);
  // What the attacker saw last: the connection ended (by GOAWAY, or closed
  // while it was still writing), or still open with the frames it got back.
  const auto ended = [](const std::string& outcome) {
    return outcome.starts_with("goaway ") || outcome.starts_with("closed ");
  };
  struct Flood {
    const char* name;
    std::function<bool(const std::string&)> expected;
  };
  const std::vector<Flood> floods = {
      {"rapid-reset", ended},
      {"continuation", ended},
      // Each oversized header list is refused on its own stream; the
      // connection goes on.
      {"hpack-bomb",
       [](const std::string& o) { return o.starts_with("open ") && o.find("headers=") == std::string::npos; }},
      // Acknowledgements are written as fast as the client reads them: the
      // flood is held back by the client's own reading, or ended.
      {"ping", [](const std::string&) { return true; }},
      {"settings", ended},
      // More streams than the connection allows at a time is a protocol error.
      {"streams", [](const std::string& o) { return o.starts_with("goaway 1 "); }},
      // Answers that cannot be sent (a window of 0) wait, their heads sent
      // and their bodies held, without ending the connection.
      {"zero-window",
       [](const std::string& o) { return o.starts_with("open ") && o.find(" headers=") != std::string::npos; }},
      {"window-update-zero", [](const std::string& o) { return o.starts_with("goaway 1 "); }},
  };
  const std::size_t before = residentKiB(kestle_->pid());
  std::size_t peak = 0;
  for (const auto& flood : floods) {
    Process attacker(
        "/bin/sh",
        Process::Options{.args = {"-c", "exec " + attackCommand("app.rel.test", std::string("h2-") + flood.name)}});
    int served = 0;
    do {
      const auto r = RunCommand(curl);
      EXPECT_EQ(r.out, "200") << flood.name << ": " << r.err;
      served += r.out == "200";
      peak = std::max(peak, residentKiB(kestle_->pid()));
    } while (!attacker.Wait(200ms));
    std::string line = attacker.Stdout();
    ASSERT_TRUE(line.starts_with(std::string(flood.name) + " sent ")) << line << attacker.Stderr();
    const std::string outcome = line.substr(line.find(' ', line.find(" sent ") + 6) + 1);
    EXPECT_TRUE(flood.expected(outcome)) << flood.name << ": " << outcome;
    EXPECT_GT(served, 0) << flood.name;
    std::printf("%s", line.c_str());
  }
  EXPECT_EQ(RunCommand(curl).out, "200");
  std::printf("resident KiB before %zu, peak %zu\n", before, peak);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own memory says nothing of kestle's
  EXPECT_LT(peak, 64u * 1024);
#endif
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
