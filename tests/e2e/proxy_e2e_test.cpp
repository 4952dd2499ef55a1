// The real binary proxying real clients (curl over HTTP/1.1 and HTTP/2, a
// WebSocket client written here) to real upstreams (the Python upstream of the
// client tests, plain and over TLS, and nghttpd speaking h2 over TLS).
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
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
namespace client_support = testing::client;

// One kestle in static-only mode with routes to the upstreams of the test.
class ProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("curl");
    KESTLE_REQUIRE_TOOL("openssl");
    KESTLE_REQUIRE_PYTHON();
    std::filesystem::create_directories(dir_ / "certs");
    std::filesystem::create_directories(dir_ / "up");
    std::filesystem::create_directories(other_ / "up");
    ASSERT_TRUE(testing::MakeCertPair(dir_ / "certs", "e2e.test", dir_.path()));
    ASSERT_TRUE(testing::MakeCertPair(dir_ / "up", "localhost", dir_.path()));
    ASSERT_TRUE(testing::MakeCertPair(other_ / "up", "localhost", other_.path()));
    plain_.emplace();
    tls_.emplace(dir_ / "up/localhost.pem", dir_ / "up/localhost-key.pem");
    untrusted_.emplace(other_ / "up/localhost.pem", other_ / "up/localhost-key.pem");
    ASSERT_TRUE(plain_->ok() && tls_->ok() && untrusted_->ok());
    dead_port_ = testing::FreePort();
  }

  void TearDown() override {
    if (kestle_) {
      kestle_->Signal(SIGTERM);
      kestle_->Wait();
    }
  }

  std::string plainTarget() const { return "http://127.0.0.1:" + std::to_string(plain_->port()); }

  // Starts kestle with the given extra routes (YAML list items) besides the standard ones.
  void startKestle(const std::string& extra_routes = "") {
    port_ = testing::FreePort();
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
    const auto r = curl(protocol, "app.e2e.test", "/echo?q=1",
                        "-H 'X-Forwarded-For: 6.6.6.6' -H 'Te: trailers' -w '\\n%{http_version}'");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto newline = r.out.rfind('\n');
    EXPECT_EQ(r.out.substr(newline + 1), protocol == "--http2" ? "2" : "1.1");
    const json echo = json::parse(r.out.substr(0, newline));
    EXPECT_EQ(echo["target"], "/echo?q=1");
    EXPECT_EQ(seen(echo, "Host"), std::vector<std::string>{"app.e2e.test:" + std::to_string(port_)});
    ASSERT_EQ(seen(echo, "X-Forwarded-For").size(), 1u);
    const std::string xff = seen(echo, "X-Forwarded-For")[0];
    EXPECT_TRUE(xff.starts_with("127.0.0.1:") && xff.ends_with(", 127.0.0.1")) << xff;
    EXPECT_EQ(seen(echo, "X-Forwarded-Proto"), std::vector<std::string>{"https"});
    EXPECT_EQ(seen(echo, "X-Forwarded-Host"), std::vector<std::string>{"app.e2e.test"});
    EXPECT_EQ(seen(echo, "Te"), std::vector<std::string>{"trailers"});
  }
  const auto stripped = curl("--http2", "api.e2e.test", "/api/users?id=7");
  EXPECT_EQ(json::parse(stripped.out)["target"], "/users?id=7");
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
      EXPECT_EQ(r.out.substr(r.out.size() - 3) + " " + r.out.substr(0, r.out.size() - 3), c.status_and_body);
    }
  }
  EXPECT_TRUE(kestle_->WaitForStdout("ERROR Proxy error: dead.e2e.test/x -> http://127.0.0.1:"));
  EXPECT_TRUE(kestle_->WaitForStdout("certificate verify failed"));
}

TEST_F(ProxyE2E, HttpsUpstreamsOverHttp11AndHttp2) {
  KESTLE_REQUIRE_TOOL("nghttpd");
  TempDir docroot;
  testing::WriteFile(docroot / "file", client_support::Pattern(200000));
  client_support::Nghttpd h2(docroot.path(), {}, dir_ / "up/localhost.pem", dir_ / "up/localhost-key.pem");
  ASSERT_TRUE(h2.ok());
  startKestle("  - host: h2.e2e.test\n    target: https://localhost:" + std::to_string(h2.port()) + "\n");
  const auto tls = curl("--http2", "tls.e2e.test", "/echo");
  ASSERT_EQ(tls.status, 0) << tls.err;
  EXPECT_EQ(json::parse(tls.out)["version"], "HTTP/1.1");
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    const auto r = curl(protocol, "h2.e2e.test", "/file");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(client_support::Sha256(r.out), client_support::Sha256(client_support::Pattern(200000)));
  }
}

TEST_F(ProxyE2E, LargeBodiesStreamBothWays) {
  startKestle();
  const std::string upload = client_support::Pattern(20 << 20);
  testing::WriteFile(dir_ / "upload.bin", upload);
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    const auto up = curl(protocol, "app.e2e.test", "/echo", "--data-binary @'" + (dir_ / "upload.bin") + "'");
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(json::parse(up.out)["body_sha256"], client_support::Sha256(upload));
    const auto down = curl(protocol, "app.e2e.test", "/download/30000000");
    ASSERT_EQ(down.status, 0) << down.err;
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

TEST_F(ProxyE2E, EventStreamArrivesBeforeTheUpstreamFinishes) {
  startKestle();
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    const std::string authority = "app.e2e.test:" + std::to_string(port_);
    Process events("curl", Process::Options{.args = {"-sSN", protocol, "--cacert", dir_ / "ca.pem", "--resolve",
                                                     authority + ":127.0.0.1", "https://" + authority + "/sse"}});
    EXPECT_TRUE(events.WaitForStdout("data: first"));
    EXPECT_EQ(events.Stdout().find("data: second"), std::string::npos);
    EXPECT_EQ(curl(protocol, "app.e2e.test", "/release").status, 0);
    EXPECT_EQ(events.Wait(20s), 0);
    EXPECT_EQ(events.Stdout(), "data: first\n\ndata: second\n\n");
  }
}

TEST_F(ProxyE2E, WebSocketExchangeThroughTheProxy) {
  startKestle("  - host: ws.e2e.test\n    target: " + plainTarget() + "\n");
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(dir_ / "ca.pem");
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  SSL_set_tlsext_host_name(stream.native_handle(), "ws.e2e.test");
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port_)});
  const timeval limit{10, 0};
  ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  stream.handshake(asio::ssl::stream_base::client);
  const std::string handshake =
      "GET /ws HTTP/1.1\r\nHost: ws.e2e.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n";
  asio::write(stream, asio::buffer(handshake));
  asio::streambuf in;
  asio::read_until(stream, in, "\r\n\r\n");
  std::string head(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
  const auto head_end = head.find("\r\n\r\n") + 4;
  in.consume(head_end);
  head.resize(head_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;

  auto readFrame = [&]() {
    auto need = [&](std::size_t n) {
      if (in.size() < n) asio::read(stream, in, asio::transfer_at_least(n - in.size()));
    };
    need(2);
    std::string bytes(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7f;
    std::size_t offset = 2;
    if (length == 126) {
      need(4);
      bytes.assign(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
      length =
          (static_cast<std::size_t>(static_cast<unsigned char>(bytes[2])) << 8) | static_cast<unsigned char>(bytes[3]);
      offset = 4;
    }
    need(offset + length);
    bytes.assign(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    in.consume(offset + length);
    return bytes.substr(offset, length);
  };
  // The upstream's first frame names the header fields it received.
  const json names = json::parse(readFrame())["names"];
  for (const char* name : {"Sec-WebSocket-Key", "Sec-WebSocket-Version"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " in " << names.dump();
  }
  const char frame[] = {'\x81', '\x85', 1, 2, 3, 4, 'h' ^ 1, 'e' ^ 2, 'l' ^ 3, 'l' ^ 4, 'o' ^ 1};
  asio::write(stream, asio::buffer(frame));
  EXPECT_EQ(readFrame(), "hello");
  EXPECT_TRUE(kestle_->WaitForStdout("101   GET ws.e2e.test/ws -> " + plainTarget()));
}

}  // namespace
}  // namespace kestle
