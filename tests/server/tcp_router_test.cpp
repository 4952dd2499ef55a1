// The TCP router in process: certificate choice, a ClientHello that arrives
// in pieces replayed into the TLS handshake, PostgreSQL's SSLRequest and ALPN,
// IPv6 targets, and the rules for opening ports.
#include "server/tcp_router.hpp"

#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/client_hello.hpp"
#include "server/raw_tcp_support.hpp"
#include "support/console_capture.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle::server {
namespace {

using testing::MemoryTlsClient;
using testing::RecordingServer;

// The first certificate in list order whose domain equals the name or is a whole-label suffix of
// it wins: "a.z.shop.test" takes "shop.test" because it is listed before "z.shop.test",
// "DB.shop.test" shows the comparison is case-sensitive, and no match gives null instead of a
// default.
TEST(TCPRouterFindCert, FirstMatchInListOrderWithoutFallback) {
  testing::Runner pool;
  // The route getter is empty; findCert does not need routes.
  TCPRouter router(pool.context(), [] { return std::vector<model::TcpRoute>{}; });
  router.UpdateCerts({{"c1", "k1", "db.shop.test"}, {"c2", "k2", "shop.test"}, {"c3", "k3", "z.shop.test"}});
  struct Case {
    std::string name;
    std::string domain;  // empty: none
  };
  const Case cases[] = {
      {"db.shop.test", "db.shop.test"},
      {"x.db.shop.test", "db.shop.test"},
      {"a.z.shop.test", "shop.test"},
      {"shop.test", "shop.test"},
      {"xshop.test", ""},
      {"other.test", ""},
      {"DB.shop.test", "shop.test"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto cert = router.findCert(c.name);
    EXPECT_EQ(cert ? cert->cert.Domain : "", c.domain) << c.name;
  }
  // A pair read again unchanged keeps what was parsed of it; changed bytes make a new entry.
  const auto first = router.findCert("db.shop.test");
  router.UpdateCerts({{"c1", "k1", "db.shop.test"}, {"c2", "k2", "shop.test"}});
  EXPECT_EQ(router.findCert("db.shop.test"), first);
  router.UpdateCerts({{"c1 renewed", "k1", "db.shop.test"}});
  EXPECT_NE(router.findCert("db.shop.test"), first);
  // Each UpdateCerts replaces the whole list, so without "shop.test" and "z.shop.test" nothing
  // matches.
  EXPECT_EQ(router.findCert("a.z.shop.test"), nullptr);
}

class TcpRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(target_.ok());
    // The key and certificate read below and the ca.pem that clients verify against are the files
    // this call writes into the temp directory.
    ASSERT_TRUE(testing::MakeCertPair(dir_.path(), "e2e.test", dir_.path()));
    // The router calls this getter from its own threads while setRoutes runs on the test thread,
    // hence the lock.
    router_ = std::make_unique<TCPRouter>(pool_.context(), [this] {
      std::lock_guard lock(mu_);
      return routes_;
    });
    router_->UpdateCerts(
        {{testing::ReadFile(dir_ / "e2e.test.pem"), testing::ReadFile(dir_ / "e2e.test-key.pem"), "e2e.test"}});
    port_ = testing::FreePort();
    const auto lines = testing::CaptureConsoleLines([&] { ASSERT_TRUE(router_->StartPort(stop_, port_)); });
    EXPECT_EQ(lines, std::vector<std::string>{fmt::format("INFO  TCP router listening on :{}", port_)});
  }
  void TearDown() override {
    stop_.Fire();
    pool_.Stop();
  }

  void setRoutes(std::vector<model::TcpRoute> routes) {
    std::lock_guard lock(mu_);
    routes_ = std::move(routes);
  }
  model::TcpRoute route(const std::string& name, const std::string& host, int target_port) const {
    // ListenPort is the fixture's port, so the route applies to the listener the test connects to.
    return {.Hostname = name, .TargetHost = host, .TargetPort = target_port, .ListenPort = port_};
  }

  // First, so that it goes last; TearDown stops its threads.
  testing::Runner pool_;
  StopSignal stop_;
  testing::TempDir dir_;
  RecordingServer target_{"target"};
  std::mutex mu_;
  std::vector<model::TcpRoute> routes_;
  std::unique_ptr<TCPRouter> router_;
  int port_ = 0;
};

TEST_F(TcpRouterTest, TerminatesAClientHelloThatArrivesInPieces) {
  setRoutes({route("db.e2e.test", "127.0.0.1", target_.port())});
  std::string protocols;
  while (protocols.size() < 1600) protocols += std::string("\x0e") + "protocol-12345";
  MemoryTlsClient client("db.e2e.test", protocols, dir_ / "ca.pem");
  const std::string hello = client.FirstFlight();
  const std::size_t name_at = hello.find("db.e2e.test");
  ASSERT_NE(name_at, std::string::npos);
  const std::size_t middle = (name_at + hello.size()) / 2;
  const auto lines = testing::CaptureConsoleLines([&] {
    ASSERT_TRUE(client.Connect(port_));
    // Inside the record header, inside the name, inside the extensions after it.
    for (const auto& piece : {hello.substr(0, 3), hello.substr(3, name_at + 2 - 3),
                              hello.substr(name_at + 2, middle - name_at - 2), hello.substr(middle)}) {
      ASSERT_TRUE(client.SendRaw(piece));
      // Each piece is read by the router before the next is written, so the ClientHello is parsed
      // across four reads and must then be replayed whole into the TLS handshake.
      ASSERT_TRUE(testing::WaitUntilRead(client.fd()));
    }
    ASSERT_TRUE(client.FinishHandshake());
    // None of the offered "protocol-12345" entries is chosen, so no ALPN is negotiated.
    EXPECT_EQ(client.Alpn(), "");
    // The target answers with its name after the first bytes, which proves the plaintext went
    // through.
    EXPECT_TRUE(client.RoundTrip("PING\n", "target\n"));
  });
  EXPECT_EQ(target_.Received(0, 5), "PING\n");
  EXPECT_EQ(lines,
            std::vector<std::string>{fmt::format("INFO  TCP[:{}] db.e2e.test -> 127.0.0.1:{}", port_, target_.port())});
}

TEST_F(TcpRouterTest, AnswersTheSSLRequestAndSelectsThePostgresProtocol) {
  setRoutes({route("pg.e2e.test", "127.0.0.1", target_.port())});
  // Two length-prefixed entries, 1 + 2 + 1 + 10 = 14 bytes, offering h2 and postgresql; the router
  // must pick postgresql.
  MemoryTlsClient client("pg.e2e.test", std::string("\x02h2\x0apostgresql", 14), dir_ / "ca.pem");
  testing::CaptureConsoleLines([&] {
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.SendRaw(std::string(kPostgresSSLRequest)));
    // The router answers the SSLRequest with the single byte "S" before any TLS, and only then
    // does the client send its hello.
    ASSERT_EQ(client.ReadRaw(1), "S");
    ASSERT_TRUE(client.SendRaw(client.FirstFlight()));
    ASSERT_TRUE(client.FinishHandshake());
    EXPECT_EQ(client.Alpn(), "postgresql");
    // The target sees the startup message in the clear and nothing of the request.
    EXPECT_TRUE(client.RoundTrip("startup", "target\n"));
  });
  EXPECT_EQ(target_.Received(0, 7), "startup");
}

TEST_F(TcpRouterTest, DialsIPv6TargetsInBrackets) {
  RecordingServer v6("v6", "::1");
  // A server that cannot listen on ::1 reports not ok, and the test is skipped.
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  setRoutes({route("v6.e2e.test", "::1", v6.port())});
  MemoryTlsClient client("v6.e2e.test", "", dir_ / "ca.pem");
  const auto lines = testing::CaptureConsoleLines([&] {
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.SendRaw(client.FirstFlight()));
    ASSERT_TRUE(client.FinishHandshake());
    EXPECT_TRUE(client.RoundTrip("hi", "v6\n"));
  });
  // The log shows the IPv6 target without brackets.
  EXPECT_EQ(lines, std::vector<std::string>{fmt::format("INFO  TCP[:{}] v6.e2e.test -> ::1:{}", port_, v6.port())});
}

TEST_F(TcpRouterTest, OpensEachPortOnceAndRefusesPortsItCannotOpen) {
  std::vector<std::string> lines = testing::CaptureConsoleLines([&] {
    // Starting a port that is already open succeeds again and prints nothing.
    EXPECT_TRUE(router_->StartPort(stop_, port_).has_value());
    asio::ip::tcp::acceptor held(pool_.context(), {asio::ip::tcp::v4(), 0});
    const int taken = held.local_endpoint().port();
    struct Case {
      std::int64_t port;
      std::string error;
    };
    const Case cases[] = {
        {taken, fmt::format("TCP router listen on :{0}: listen tcp :{0}: Address already in use", taken)},
        {0, "TCP router listen on :0: listen tcp :0: invalid port"},
        {70000, "TCP router listen on :70000: listen tcp :70000: invalid port"},
    };
    for (const auto& c : cases) {
      auto started = router_->StartPort(stop_, c.port);
      ASSERT_FALSE(started.has_value()) << c.port;
      EXPECT_EQ(started.error().message(), c.error);
    }
  });
  // As above, front() is only reached when the expectation fails, so `lines` is not empty then.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

}  // namespace
}  // namespace kestle::server
