// The HTTPS starter: certificate choice by the store, ALPN as clients offer
// it, the start line, listen errors, and the stop signal closing everything.
#include "server/https.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/server/fixture.hpp"
#include "support/process.hpp"

namespace kestle::server {
namespace {

using testing::RunCommand;

// Starts HTTPS on a free loopback port with a certificate pair made for test.local, and fires the
// stop signal after each test.
class Https : public ::testing::Test {
 protected:
  // stdout is captured only around StartHTTPS, so log_ holds what the server printed on start.
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("curl");
    KESTLE_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(testing::MakeCertPair(certs_dir_.path(), "test.local", ca_dir_.path()));
    ::testing::internal::CaptureStdout();
    certs_.LoadCerts(certs_dir_.path(), "test.local");
    port_ = testing::FreePort();
    auto started = StartHTTPS(pool_.context(), stop_, port_, "127.0.0.1", certs_, handler_);
    log_ = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }
  void TearDown() override { stop_.Fire(); }

  // Input from /dev/null lets s_client exit once the handshake is done, and 2>&1 puts its report
  // into the captured output.
  std::string sClient(const std::string& args) {
    return fmt::format("openssl s_client -connect 127.0.0.1:{} -servername app.test.local {} </dev/null 2>&1", port_,
                       args);
  }

  testing::TempDir certs_dir_, ca_dir_;
  tls::Manager certs_;
  testing::TestHandler handler_;
  testing::Pool pool_;
  StopSignal stop_;
  int port_ = 0;
  std::string log_;
};

TEST_F(Https, LogsItsAddressAndServesWithTheStoresCertificate) {
  EXPECT_NE(log_.find(fmt::format("HTTPS server on 127.0.0.1:{}", port_)), std::string::npos) << log_;
  const auto r =
      RunCommand(fmt::format("curl -sS --cacert {}/ca.pem --resolve x.test.local:{}:127.0.0.1 "
                             "https://x.test.local:{}/hello",
                             ca_dir_.path(), port_, port_));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
}

// The server picks h2 whenever the client offers it, in either order. A client with no offer, or
// no protocol in common, gets none.
TEST_F(Https, AlpnPrefersH2AndFallsBackToHttp11) {
  struct Case {
    std::string offer;
    std::string expect;
  };
  const Case cases[] = {
      {"-alpn h2,http/1.1", "ALPN protocol: h2"},    {"-alpn http/1.1,h2", "ALPN protocol: h2"},
      {"-alpn http/1.1", "ALPN protocol: http/1.1"}, {"", "No ALPN negotiated"},
      {"-alpn spdy/3", "No ALPN negotiated"},
  };
  for (const auto& c : cases) {
    const auto r = RunCommand(sClient(c.offer));
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.offer << "\n" << r.out;
  }
}

// The fixture already listens on port_, so a second start there must fail with an error whose
// message begins "HTTPS listen: ".
TEST_F(Https, ListenErrorIsWrapped) {
  StopSignal stop;
  auto again = StartHTTPS(pool_.context(), stop, port_, "127.0.0.1", certs_, handler_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message().rfind("HTTPS listen: ", 0), 0u) << again.error().message();
  stop.Fire();
}

TEST_F(Https, StopClosesListenerAndOpenConnections) {
  testing::Process client(
      "/bin/sh", {.args = {"-c", fmt::format("exec curl -sS -N --cacert {}/ca.pem --resolve a.test.local:{}:127.0.0.1 "
                                             "https://a.test.local:{}/wait",
                                             ca_dir_.path(), port_, port_)}});
  // Waits until the /wait request is being held by the handler before firing stop.
  ASSERT_TRUE(testing::Eventually([&] { return handler_.waiting.load() == 1; }));
  stop_.Fire();
  // The open connection is cut (curl fails), and the handler is cancelled.
  const auto status = client.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(testing::Eventually([&] { return handler_.cancelled.load() == 1; }));
  // curl exit status 7 means it could not connect, which shows the listener is closed.
  EXPECT_TRUE(testing::Eventually(
      [&] { return RunCommand(fmt::format("curl -s -k https://127.0.0.1:{}/hello", port_)).status == 7; }));
}

}  // namespace
}  // namespace kestle::server
