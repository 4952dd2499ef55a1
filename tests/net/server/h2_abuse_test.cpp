// HTTP/2 abuse with frames crafted by python3-h2 and python3-hyperframe:
// rapid reset, a CONTINUATION flood, one stream over the advertised limit
// and a header list past 1 MiB. The server must hold its limits, end the
// offending stream or connection, cancel what it started, and keep serving.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/server/fixture.hpp"
#include "support/process.hpp"

namespace kestle::testing {
namespace {

class H2Abuse : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("/usr/bin/python3");
    if (RunCommand("/usr/bin/python3 -c 'import h2, hyperframe, hpack'").status != 0) {
      if (InCI()) FAIL() << "python3-h2 or python3-hyperframe missing";
      GTEST_SKIP() << "python3-h2 or python3-hyperframe missing";
    }
    server_ = StartTestServer(pool_, handler_, &certs_);
    port_ = server_->LocalEndpoint().port();
  }
  void TearDown() override {
    if (server_) server_->Close();
  }

  std::string run(const std::string& scenario) {
    const auto r = RunCommand(
        fmt::format("/usr/bin/python3 {}/tests/net/server/h2_abuse.py {} {}", KESTLE_SOURCE_DIR, port_, scenario));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // The server still answers an ordinary HTTP/2 request.
  void expectServing() {
    const auto r =
        RunCommand(fmt::format("{} --http2 https://app.test.local:{}/hello", CurlBase(certs_, port_), port_));
    EXPECT_EQ(r.out, "hello\n") << r.err;
  }

  Certs certs_;
  TestHandler handler_;
  Pool pool_;
  std::shared_ptr<net::server::Server> server_;
  int port_ = 0;
};

TEST_F(H2Abuse, RapidResetEndsTheConnectionAndLeavesNothingRunning) {
  const std::string out = run("rapid-reset");
  EXPECT_TRUE(out.find("goaway") != std::string::npos || out.find("eof") != std::string::npos) << out;
  EXPECT_TRUE(Eventually([&] { return handler_.waiting.load() == 0; }));
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
  expectServing();
}

TEST_F(H2Abuse, ContinuationFloodEndsTheConnection) {
  const std::string out = run("continuation-flood");
  EXPECT_TRUE(out.find("goaway") != std::string::npos || out.find("eof") != std::string::npos) << out;
  EXPECT_TRUE(handler_.Seen().empty());
  expectServing();
}

TEST_F(H2Abuse, StreamsOverTheLimitAreRefused) {
  const std::string out = run("too-many-streams");
  EXPECT_NE(out.find("max-streams 250\n"), std::string::npos) << out;
  EXPECT_NE(out.find("max-header-list 1048576\n"), std::string::npos) << out;
  // WebSockets stay on HTTP/1.1, the only protocol where a connection is taken over.
  EXPECT_NE(out.find("connect-protocol None\n"), std::string::npos) << out;
  // The stream past the limit is never served: refused, or the connection ends.
  EXPECT_TRUE(out.find("reset 501 7") != std::string::npos || out.find("goaway 1") != std::string::npos) << out;
  EXPECT_EQ(out.find("stream 501 "), std::string::npos) << out;
  // Every handler the connection started is cancelled when it ends.
  EXPECT_TRUE(Eventually([&] { return handler_.waiting.load() == 0; }));
  EXPECT_LE(handler_.Seen().size(), 250u);
  expectServing();
}

TEST_F(H2Abuse, OversizedHeaderListResetsOnlyItsStream) {
  const std::string out = run("big-header-list");
  EXPECT_NE(out.find("reset 1 "), std::string::npos) << out;
  EXPECT_NE(out.find("stream 3 200"), std::string::npos) << out;
  EXPECT_EQ(handler_.Seen(), std::vector<std::string>{"GET /hello"});
}

TEST_F(H2Abuse, HeaderBlockWithinTheAdvertisedListSpanningManyFramesIsServed) {
  EXPECT_EQ(run("long-header-block"), "frames 30\nstream 1 200\n");
  expectServing();
}

TEST_F(H2Abuse, BodyArrivingWithItsHeadersReachesTheHandler) { EXPECT_EQ(run("body-with-headers"), "body hello\n"); }

// After a second without an open stream the connection gives its frame and
// send buffers back; the next response on it must come out whole.
TEST_F(H2Abuse, ConnectionServesWholeAnswersAfterRestingIdle) {
  EXPECT_EQ(run("rest"), "stream 1 200 40000 whole\nstream 3 200 40000 whole\n");
}

}  // namespace
}  // namespace kestle::testing
