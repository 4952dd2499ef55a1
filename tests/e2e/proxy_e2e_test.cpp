// The real binary proxying real clients (curl over HTTP/1.1 and HTTP/2, a
// WebSocket client of the tests) to real upstreams (the Python upstream of the
// client tests, plain and over TLS, and nghttpd speaking h2 over TLS).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/client/client_support.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "websocket_client.hpp"

namespace kestle {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Process;
using testing::RunCommand;
using testing::TempDir;
namespace client_support = testing::client;

// One kestle in static-only mode with routes to the upstreams of the test.
class ProxyE2E : public ::testing::Test {
 protected:
  // There are three upstreams: plain HTTP, TLS signed by the CA under dir_, and TLS signed by a
  // second CA under other_ that kestle does not trust.
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("curl");
    KESTLE_REQUIRE_TOOL("openssl");
    KESTLE_REQUIRE_PYTHON();
    std::filesystem::create_directories(dir_ / "certs");
    std::filesystem::create_directories(dir_ / "up");
    std::filesystem::create_directories(other_ / "up");
    ASSERT_TRUE(testing::MakeCertPair(dir_ / "certs", "e2e.test", dir_.path()));
    // The upstream certificate shares its CA with kestle's own certificate, and kestle gets that
    // CA through SSL_CERT_FILE, so the tls.e2e.test route verifies.
    ASSERT_TRUE(testing::MakeCertPair(dir_ / "up", "localhost", dir_.path()));
    // This pair has its own CA under other_, so the untrusted.e2e.test route fails certificate
    // verification.
    ASSERT_TRUE(testing::MakeCertPair(other_ / "up", "localhost", other_.path()));
    // The upstreams are emplaced only after their certificate files exist.
    plain_.emplace();
    tls_.emplace(dir_ / "up/localhost.pem", dir_ / "up/localhost-key.pem");
    untrusted_.emplace(other_ / "up/localhost.pem", other_ / "up/localhost-key.pem");
    ASSERT_TRUE(plain_->ok() && tls_->ok() && untrusted_->ok());
    // Nothing is bound to this port in the test, so dead.e2e.test always points at a port with no
    // listener.
    dead_port_ = testing::FreePort();
  }

  void TearDown() override {
    // Only tests that started kestle have a process to stop. Wait keeps the process from outliving
    // the fixture.
    if (kestle_) {
      kestle_->Signal(SIGTERM);
      kestle_->Wait();
    }
  }

  std::string plainTarget() const { return "http://127.0.0.1:" + std::to_string(plain_->port()); }

  // Starts kestle with the given extra routes (YAML list items) besides the standard ones.
  void startKestle(const std::string& extra_routes = "") {
    // port_ is stored because curl() builds the authority from it.
    port_ = testing::FreePort();
    // api.e2e.test is routed only under /api, with the prefix stripped. extra_routes is appended
    // as further list items, so it must start with "  - ".
    testing::WriteFile(dir_ / "routes.yaml",
                       "routes:\n"
                       "  - host: app.e2e.test\n    target: " +
                           plainTarget() +
                           "\n"
                           "  - host: api.e2e.test\n    path: /api\n    strip: true\n    target: " +
                           plainTarget() +
                           "\n"
                           "  - host: dead.e2e.test\n    target: http://127.0.0.1:" +
                           std::to_string(dead_port_) +
                           "\n"
                           "  - host: tls.e2e.test\n    target: https://localhost:" +
                           std::to_string(tls_->port()) +
                           "\n"
                           "  - host: untrusted.e2e.test\n    target: https://localhost:" +
                           std::to_string(untrusted_->port()) + "\n" + extra_routes);
    kestle_.emplace(KESTLE_BINARY,
                    Process::Options{.args = {"--static-only", "--listen-port", std::to_string(port_), "--http-port",
                                              std::to_string(testing::FreePort()), "--routes-file",
                                              dir_ / "routes.yaml", "--certs-dir", dir_ / "certs"},
                                     .env = {{"BASE_DOMAIN", "e2e.test"}, {"SSL_CERT_FILE", dir_ / "ca.pem"}}});
    ASSERT_TRUE(kestle_->WaitForStdout("kestle ready on")) << kestle_->Stdout(true);
  }

  // curl against kestle; `args` go before the URL.
  testing::CommandResult curl(const std::string& protocol, const std::string& host, const std::string& path,
                              const std::string& args = "") {
    const std::string authority = host + ":" + std::to_string(port_);
    // --resolve sends the given host and port to loopback while the URL and SNI keep the route's
    // host name.
    return RunCommand("curl -sS " + protocol + " --cacert '" + (dir_ / "ca.pem") + "' --resolve " + authority +
                      ":127.0.0.1 " + args + " 'https://" + authority + path + "'");
  }

  TempDir dir_;
  TempDir other_;
  std::optional<client_support::PyUpstream> plain_;
  std::optional<client_support::PyUpstream> tls_;
  std::optional<client_support::PyUpstream> untrusted_;
  int dead_port_ = 0;
  int port_ = 0;
  std::optional<Process> kestle_;
};

// echo["headers"] is a list of [name, value] pairs. Every value whose name matches exactly is
// collected, in order, so a duplicated header shows up as two entries. For example,
// [["Host","a"],["Te","x"],["Te","y"]] with name Te gives {"x","y"}.
std::vector<std::string> seen(const json& echo, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : echo["headers"]) {
    if (h[0].get<std::string>() == name) out.push_back(h[1].get<std::string>());
  }
  return out;
}

TEST_F(ProxyE2E, ForwardsOverBothProtocolsWithForwardingHeaders) {
  startKestle();
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    // The client sends its own X-Forwarded-For and Te. -w appends a newline and the HTTP version
    // curl used.
    const auto r = curl(protocol, "app.e2e.test", "/echo?q=1",
                        "-H 'X-Forwarded-For: 6.6.6.6' -H 'Te: trailers' -w '\\n%{http_version}'");
    ASSERT_EQ(r.status, 0) << r.err;
    // The last line is the version from -w, and everything before it is the upstream's JSON echo.
    const auto newline = r.out.rfind('\n');
    EXPECT_EQ(r.out.substr(newline + 1), protocol == "--http2" ? "2" : "1.1");
    const json echo = json::parse(r.out.substr(0, newline));
    EXPECT_EQ(echo["target"], "/echo?q=1");
    // Host keeps the port the client connected to, while X-Forwarded-Host carries only the name.
    EXPECT_EQ(seen(echo, "Host"), std::vector<std::string>{"app.e2e.test:" + std::to_string(port_)});
    ASSERT_EQ(seen(echo, "X-Forwarded-For").size(), 1u);
    const std::string xff = seen(echo, "X-Forwarded-For")[0];
    EXPECT_TRUE(xff.starts_with("127.0.0.1:") && xff.ends_with(", 127.0.0.1")) << xff;
    EXPECT_EQ(seen(echo, "X-Forwarded-Proto"), std::vector<std::string>{"https"});
    EXPECT_EQ(seen(echo, "X-Forwarded-Host"), std::vector<std::string>{"app.e2e.test"});
    EXPECT_EQ(seen(echo, "Te"), std::vector<std::string>{"trailers"});
  }
  // Stripping removes /api and keeps the query, so /api/users?id=7 reaches the upstream as
  // /users?id=7.
  const auto stripped = curl("--http2", "api.e2e.test", "/api/users?id=7");
  EXPECT_EQ(json::parse(stripped.out)["target"], "/users?id=7");
  // kestle logs one line per request, so the loop's two requests give a count of 2.
  EXPECT_TRUE(kestle_->WaitForStdoutCount("GET app.e2e.test/echo -> " + plainTarget(), 2));
}

TEST_F(ProxyE2E, AnswersForMissingRoutesAndUnreachableUpstreams) {
  startKestle();
  struct Case {
    std::string host;
    std::string status_and_body;
  };
  const std::vector<Case> cases = {
      {"nothing.e2e.test", "404 No route for nothing.e2e.test\n"},
      {"dead.e2e.test", "502 Upstream unreachable: http://127.0.0.1:" + std::to_string(dead_port_) + "\n"},
      {"untrusted.e2e.test",
       "502 Upstream unreachable: https://localhost:" + std::to_string(untrusted_->port()) + "\n"},
  };
  for (const auto& c : cases) {
    for (const std::string protocol : {"--http1.1", "--http2"}) {
      SCOPED_TRACE(c.host + " " + protocol);
      const auto r = curl(protocol, c.host, "/x", "-w '%{http_code}'");
      ASSERT_EQ(r.status, 0) << r.err;
      // curl writes the body, then the status: reorder for comparison.
      ASSERT_GE(r.out.size(), 3u);
      // With -w '%{http_code}', curl prints the body and then the code. For example, "No route for
      // nothing.e2e.test\n404" becomes "404 No route for nothing.e2e.test\n".
      EXPECT_EQ(r.out.substr(r.out.size() - 3) + " " + r.out.substr(0, r.out.size() - 3), c.status_and_body);
    }
  }
  // The log shows each cause: a proxy error for the dead port and a verification failure for the
  // untrusted certificate.
  EXPECT_TRUE(kestle_->WaitForStdout("ERROR Proxy error: dead.e2e.test/x -> http://127.0.0.1:"));
  EXPECT_TRUE(kestle_->WaitForStdout("certificate verify failed"));
}

TEST_F(ProxyE2E, HttpsUpstreamsOverHttp11AndHttp2) {
  KESTLE_REQUIRE_TOOL("nghttpd");
  TempDir docroot;
  testing::WriteFile(docroot / "file", client_support::Pattern(200000));
  // nghttpd uses the same trusted localhost certificate as the tls upstream.
  client_support::Nghttpd h2(docroot.path(), {}, dir_ / "up/localhost.pem", dir_ / "up/localhost-key.pem");
  ASSERT_TRUE(h2.ok());
  startKestle("  - host: h2.e2e.test\n    target: https://localhost:" + std::to_string(h2.port()) + "\n");
  const auto tls = curl("--http2", "tls.e2e.test", "/echo");
  ASSERT_EQ(tls.status, 0) << tls.err;
  // The client spoke HTTP/2 to kestle, yet the Python upstream reports HTTP/1.1, so the upstream
  // connection's protocol is independent of the client's.
  EXPECT_EQ(json::parse(tls.out)["version"], "HTTP/1.1");
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    const auto r = curl(protocol, "h2.e2e.test", "/file");
    ASSERT_EQ(r.status, 0) << r.err;
    // Hashes are compared rather than the 200000-byte bodies, so a failure message stays short.
    EXPECT_EQ(client_support::Sha256(r.out), client_support::Sha256(client_support::Pattern(200000)));
  }
}

TEST_F(ProxyE2E, LargeBodiesStreamBothWays) {
  startKestle();
  // 20 << 20 is 20,971,520 bytes. It is sent from a file with --data-binary @ rather than placed
  // on the command line.
  const std::string upload = client_support::Pattern(20 << 20);
  testing::WriteFile(dir_ / "upload.bin", upload);
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    const auto up = curl(protocol, "app.e2e.test", "/echo", "--data-binary @'" + (dir_ / "upload.bin") + "'");
    ASSERT_EQ(up.status, 0) << up.err;
    // The upstream reports a hash of what it received, so the upload is checked without echoing 20
    // MiB back.
    EXPECT_EQ(json::parse(up.out)["body_sha256"], client_support::Sha256(upload));
    const auto down = curl(protocol, "app.e2e.test", "/download/30000000");
    ASSERT_EQ(down.status, 0) << down.err;
    // The size is checked as well as the hash, so a short body shows up as such.
    EXPECT_EQ(down.out.size(), 30000000u);
    EXPECT_EQ(client_support::Sha256(down.out), client_support::Sha256(client_support::Pattern(30000000)));
  }
}

TEST_F(ProxyE2E, UpstreamResetMidBodyIsNeverACleanEnd) {
  startKestle();
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    const auto r = curl(protocol, "app.e2e.test", "/reset");
    // HTTP/1.1: closed without the final part; HTTP/2: stream reset.
    EXPECT_NE(r.status, 0) << r.out.size();
    EXPECT_LT(r.out.size(), 100000u);
  }
}

// The upstream sends the first part, then waits until the test releases it:
// the client must see that part while the upstream still holds the rest,
// whether the body is an event stream or has a declared length.
TEST_F(ProxyE2E, BodyBytesArriveBeforeTheUpstreamFinishes) {
  struct Case {
    std::string path, first, rest;
  };
  const Case cases[] = {
      {"/sse", "data: first\n\n", "data: second\n\n"},
      {"/trickle", "first ", "second"},
  };
  startKestle();
  for (const auto& c : cases) {
    for (const std::string protocol : {"--http1.1", "--http2"}) {
      SCOPED_TRACE(c.path + " " + protocol);
      const std::string authority = "app.e2e.test:" + std::to_string(port_);
      // -N turns off curl's output buffering. curl runs as a Process so the test can read its
      // output while the request is still open.
      Process slow("curl", Process::Options{.args = {"-sSN", protocol, "--cacert", dir_ / "ca.pem", "--resolve",
                                                     authority + ":127.0.0.1", "https://" + authority + c.path}});
      EXPECT_TRUE(slow.WaitForStdout(c.first));
      // The second part is absent while the first has arrived, so the bytes were forwarded before
      // the upstream finished.
      EXPECT_EQ(slow.Stdout().find(c.rest), std::string::npos);
      // /release lets the waiting upstream send the rest and finish.
      EXPECT_EQ(curl(protocol, "app.e2e.test", "/release").status, 0);
      EXPECT_EQ(slow.Wait(20s), 0);
      // The complete output must be exactly both parts, with nothing lost or repeated.
      EXPECT_EQ(slow.Stdout(), c.first + c.rest);
    }
  }
}

TEST_F(ProxyE2E, WebSocketExchangeThroughTheProxy) {
  startKestle("  - host: ws.e2e.test\n    target: " + plainTarget() + "\n");
  // This is a WebSocket client over TLS to kestle's port, trusting the test CA.
  testing::TlsWebSocket ws(port_, "ws.e2e.test", dir_ / "ca.pem");
  const std::string head = ws.Handshake("/ws", "ws.e2e.test");
  // A 101 status and the expected accept value show the upgrade went through the proxy to the
  // upstream.
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find(testing::TlsWebSocket::kAccept), std::string::npos) << head;
  // The upstream's first frame names the header fields it received.
  const json names = json::parse(ws.ReadFrame())["names"];
  for (const char* name : {"Sec-WebSocket-Key", "Sec-WebSocket-Version"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " in " << names.dump();
  }
  // "hello" must come back unchanged, so frames pass both ways.
  ws.WriteText("hello");
  EXPECT_EQ(ws.ReadFrame(), "hello");
  // The access log records the upgrade with status 101 and the upstream it went to.
  EXPECT_TRUE(kestle_->WaitForStdout("101   GET ws.e2e.test/ws -> " + plainTarget()));
}

}  // namespace
}  // namespace kestle
