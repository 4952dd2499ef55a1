// The redirect listeners: the Location rules of both variants, their
// start-up errors and log lines, and real clients against them.
#include "server/redirect.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/server/fixture.hpp"
#include "support/process.hpp"

namespace kestle::server {
namespace {

using testing::RunCommand;

// Builds a request with only the host, both forms of the path and the raw query set; `raw_path`
// keeps the escapes as sent while `path` holds the decoded form, so each case shows which of the
// two a variant copies.
net::http::Request request(std::string host, std::string raw_path, std::string path, std::string query) {
  net::http::Request r;
  r.host = std::move(host);
  r.raw_path = std::move(raw_path);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  return r;
}

TEST(RedirectTarget, PlainCopiesHostAndDecodesPath) {
  struct Case {
    net::http::Request req;
    std::string want;
  };
  const Case cases[] = {
      {request("H", "/a/b", "/a/b", "x=1"), "https://H/a/b?x=1"},
      {request("H:9080", "/a", "/a", ""), "https://H:9080/a"},
      {request("H", "/a%20b", "/a b", ""), "https://H/a b"},
      {request("[::1]:9080", "/", "/", "q=%20"), "https://[::1]:9080/?q=%20"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedirectTarget(c.req), c.want);
}

// The loopback variant drops any port in Host and puts `https_port` in its place, leaving it out
// when that is 443, brackets a bare IPv6 literal ("::1" becomes "[::1]") and keeps the path still
// escaped.
TEST(RedirectTarget, LoopbackRewritesPortAndKeepsEscapedPath) {
  struct Case {
    std::string host;
    int https_port;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", 8443, "https://127.0.0.1:8443/a%20b?x=1"},
      {"[::1]:8080", 8443, "https://[::1]:8443/a%20b?x=1"},
      {"localhost", 8443, "https://localhost:8443/a%20b?x=1"},
      {"localhost:8080", 443, "https://localhost/a%20b?x=1"},
      {"[::1]:8080", 443, "https://[::1]/a%20b?x=1"},
      {"[::1]", 443, "https://[::1]/a%20b?x=1"},
      {"::1", 8443, "https://[::1]:8443/a%20b?x=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoopbackRedirectTarget(request(c.host, "/a%20b", "/a b", "x=1"), c.https_port), c.want) << c.host;
  }
  // A host that is not a loopback name is still copied as given, and with 443 no port is added.
  EXPECT_EQ(LoopbackRedirectTarget(request("h", "/", "/", ""), 443), "https://h/");
}

TEST(StartLoopbackHTTPRedirect, RefusesAnythingButALoopbackLiteral) {
  testing::Pool pool;
  StopSignal stop;
  // The wildcard address, a private address, the name "localhost" and the empty string all fail
  // with the same message.
  for (const std::string address : {"0.0.0.0", "10.0.0.1", "localhost", ""}) {
    auto r = StartLoopbackHTTPRedirect(pool.context(), stop, testing::FreePort(), address, 8443);
    ASSERT_FALSE(r.has_value()) << address;
    EXPECT_EQ(r.error().message(), "HTTP redirect requires a literal loopback IP");
  }
  stop.Fire();
}

// Every test here runs curl against real listeners; TearDown fires the one stop signal that each
// listener in the test was started with.
class RedirectListeners : public ::testing::Test {
 protected:
  void SetUp() override { KESTLE_REQUIRE_TOOL("curl"); }
  void TearDown() override { stop_.Fire(); }
  testing::Pool pool_;
  StopSignal stop_;
};

TEST_F(RedirectListeners, LoopbackAnswersWithTheHttpsPort) {
  const int port = testing::FreePort();
  ::testing::internal::CaptureStdout();
  // The "HTTP redirect on" line is already on stdout when the start returns, so it is read right
  // after the call.
  ASSERT_TRUE(StartLoopbackHTTPRedirect(pool_.context(), stop_, port, "127.0.0.1", 8443).has_value());
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(fmt::format("HTTP redirect on 127.0.0.1:{}", port)),
            std::string::npos);
  // The URL ends in an empty query, and the Location check below shows that the lone "?" is
  // dropped; `-D -` puts the response headers into the output that is searched.
  const auto get = RunCommand(fmt::format("curl -sS -D - 'http://127.0.0.1:{}/a%20b?'", port));
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_NE(get.out.find("HTTP/1.1 301 Moved Permanently"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find(fmt::format("Location: https://127.0.0.1:8443/a%20b\r\n")), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("<a href=\"https://127.0.0.1:8443/a%20b\">Moved Permanently</a>."), std::string::npos);
  // Other methods get no body.
  const auto post =
      RunCommand(fmt::format("curl -sS -d x -o /dev/null -w '%{{http_code}} %{{size_download}}' "
                             "http://127.0.0.1:{}/p",
                             port));
  // curl prints the status and the body size, so "301 0" means a POST gets the redirect with an
  // empty body, while the GET above got the HTML link.
  EXPECT_EQ(post.out, "301 0");
}

TEST_F(RedirectListeners, PlainKeepsHostAndDecodesPath) {
  const int port = testing::FreePort();
  ::testing::internal::CaptureStdout();
  StartHTTPRedirect(pool_.context(), stop_, port);
  // Comparing "not found" with false asserts that the start line is present.
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout().find(fmt::format("HTTP redirect on :{}", port)) == std::string::npos,
      false);
  // The plain listener opens its socket from a posted task (see UnusablePortOnlyLogs), so curl is
  // retried until a connection succeeds.
  ASSERT_TRUE(testing::Eventually(
      [&] { return RunCommand(fmt::format("curl -s -o /dev/null http://127.0.0.1:{}/", port)).status == 0; }));
  // The Host header decides the Location; "%20" is decoded to a space, but the non-ASCII bytes
  // come back escaped again.
  const auto r = RunCommand(
      fmt::format("curl -sS -D - -o /dev/null -H 'Host: H:9080' 'http://127.0.0.1:{}/a%20b/%C3%A9?x=1'", port));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Location: https://H:9080/a b/%C3%A9?x=1\r\n"), std::string::npos) << r.out;
}

TEST_F(RedirectListeners, Utf8InPathsIsEscapedInUpperCase) {
  const int plain = testing::FreePort();
  const int loopback = testing::FreePort();
  StartHTTPRedirect(pool_.context(), stop_, plain);
  ASSERT_TRUE(StartLoopbackHTTPRedirect(pool_.context(), stop_, loopback, "127.0.0.1", 8443).has_value());
  ASSERT_TRUE(testing::Eventually(
      [&] { return RunCommand(fmt::format("curl -s -o /dev/null http://127.0.0.1:{}/", plain)).status == 0; }));
  for (const int port : {plain, loopback}) {
    SCOPED_TRACE(port);
    // `--path-as-is` and the quoted raw bytes send three non-ASCII bytes unescaped in the path;
    // both variants must escape them with upper-case hex digits.
    const auto r =
        RunCommand(fmt::format("curl -sS -D - -o /dev/null --path-as-is 'http://127.0.0.1:{}/x/\xe2\x82\xac'", port));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("/x/%E2%82%AC\r\n"), std::string::npos) << r.out;
  }
}

// True when nothing accepts connections on the loopback port.
bool refused(int port) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  // Only a refusal counts; a connection that succeeds, or any other error, gives false.
  return ec == asio::error::connection_refused;
}

// An unusable port makes the start log its "HTTP redirect on" line and then an error line instead
// of failing the call; for out-of-range ports it also checks that no listener appeared on the
// truncated port, 70000 - 65536 = 4464 and 65535 for -1.
TEST(StartHTTPRedirect, UnusablePortOnlyLogs) {
  asio::io_context ioc;
  // Holding an IPv6 wildcard socket on an ephemeral port makes the first case a port that is
  // already in use.
  asio::ip::tcp::acceptor taken(ioc, asio::ip::tcp::endpoint(asio::ip::tcp::v6(), 0));
  struct Case {
    int port;
    std::string error;
    int wrapped;  // the port a 16-bit cut would have opened instead; 0 for none
  };
  const Case cases[] = {
      {taken.local_endpoint().port(), "HTTP redirect server error: listen tcp ", 0},
      {70000, "HTTP redirect server error: listen tcp: address 70000: invalid port", 70000 - 65536},
      {-1, "HTTP redirect server error: listen tcp: address -1: invalid port", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // The truncation check only means something when that port was free beforehand; otherwise it
    // is skipped.
    const bool free_before = c.wrapped == 0 || refused(c.wrapped);
    StopSignal stop;
    ::testing::internal::CaptureStdout();
    StartHTTPRedirect(ioc, stop, c.port);
    // The socket is opened by a posted task; with nothing else queued, run()
    // returns once it has failed.
    ioc.restart();
    ioc.run();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const auto start = out.find(fmt::format("HTTP redirect on :{}", c.port));
    const auto error = out.find(c.error);
    ASSERT_NE(start, std::string::npos) << out;
    ASSERT_NE(error, std::string::npos) << out;
    // The error must follow the start line.
    EXPECT_LT(start, error);
    if (c.wrapped != 0 && free_before) {
      EXPECT_TRUE(refused(c.wrapped)) << "nothing listens on " << c.wrapped;
    }
    stop.Fire();
  }
}

}  // namespace
}  // namespace kestle::server
