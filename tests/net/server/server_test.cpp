// The HTTPS server with real clients: curl over HTTP/1.1 and HTTP/2, openssl
// s_client for ALPN, streamed bodies both ways, trailers, aborts, client
// cancellation and protocol switches.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/server/fixture.hpp"
#include "support/process.hpp"

namespace kestle::testing {
namespace {

using namespace std::chrono_literals;

// Header names differ in case between the protocols.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class HttpsServer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("curl");
    server_ = StartTestServer(pool_, handler_, &certs_);
    port_ = server_->LocalEndpoint().port();
  }
  void TearDown() override {
    if (server_) server_->Close();
  }
  // curl with the protocol under test.
  std::string curl(const std::string& args) {
    return fmt::format("{} {} {}", CurlBase(certs_, port_), GetParam(), args);
  }
  std::string url(const std::string& path) { return fmt::format("https://app.test.local:{}{}", port_, path); }

  Certs certs_;
  TestHandler handler_;
  Pool pool_;
  std::shared_ptr<net::server::Server> server_;
  int port_ = 0;
};

TEST_P(HttpsServer, RequestFactsReachTheHandler) {
  const auto r = RunCommand(curl("-D - -o /dev/null -H 'Cookie: a=1' '" + url("/echo/a%20b?x=1&y") + "'"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected_version = GetParam() == "--http2" ? "20" : "11";
  for (const std::string& line :
       std::vector<std::string>{"x-method: GET", "x-path: /echo/a b", "x-raw-path: /echo/a%20b", "x-query: x=1&y",
                                fmt::format("x-host: app.test.local:{}", port_), "x-version: " + expected_version,
                                "x-remote: 127.0.0.1:", "x-cookie: a=1", "x-has-host-field: no"}) {
    EXPECT_NE(lower(r.out).find(lower(line)), std::string::npos) << line << "\n" << r.out;
  }
}

TEST_P(HttpsServer, SmallAnswerAndKeepAlive) {
  const auto r = RunCommand(curl("-w '%{http_code} %{num_connects}\\n' " + url("/hello") + " " + url("/hello")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n200 1\nhello\n200 0\n");
}

TEST_P(HttpsServer, LargeBodiesStreamBothWays) {
  TempDir dir;
  const std::string upload = dir / "up.bin";
  ASSERT_EQ(RunCommand("head -c 5000000 /dev/urandom > " + upload).status, 0);
  // Sent with a length, and chunked (HTTP/1.1) or without a length (HTTP/2).
  for (const std::string extra : {"", "-H 'Transfer-Encoding: chunked'"}) {
    if (!extra.empty() && GetParam() == "--http2") continue;
    const auto r =
        RunCommand(curl(fmt::format("{} --data-binary @{} -o {} {}", extra, upload, dir / "down.bin", url("/echo"))));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RunCommand("cmp " + upload + " " + dir / "down.bin").status, 0) << extra;
  }
  const auto big = RunCommand(curl("-o " + dir / "big.bin -w '%{size_download}' " + url("/big?n=3000001")));
  ASSERT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(big.out, "3000001");
}

TEST_P(HttpsServer, TrailersPassBothWays) {
  const auto r = RunCommand(curl("-D - " + url("/trailers")) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(lower(r.out).find("x-checksum: abc123"), std::string::npos) << r.out;
}

TEST_P(HttpsServer, AbortNeverLooksLikeACleanEnd) {
  const auto r = RunCommand(curl(url("/abort")));
  EXPECT_NE(r.status, 0) << r.out;
  // HTTP/1.1: connection closed without the final chunk (18); HTTP/2: stream reset (92).
  EXPECT_EQ(r.status, GetParam() == "--http2" ? 92 : 18) << r.err;
}

TEST_P(HttpsServer, ClientGoingAwayCancelsTheHandler) {
  for (const std::string path : {"/wait", "/sse"}) {
    const int before = handler_.cancelled.load();
    Process client("/bin/sh", {.args = {"-c", "exec " + curl("-N " + url(path))}});
    ASSERT_TRUE(Eventually([&] { return handler_.waiting.load() == 1; })) << path;
    client.Signal(SIGKILL);
    client.Wait();
    EXPECT_TRUE(Eventually([&] { return handler_.cancelled.load() == before + 1; })) << path;
  }
  if (GetParam() == "--http2") return;
  KESTLE_REQUIRE_TOOL("openssl");
  // An HTTP/1.1 client that ends its TLS session first (close_notify, then
  // its end of the connection) has gone too: the alert arrives as bytes, as
  // a pipelined request would, and must not be taken for one.
  const int before = handler_.cancelled.load();
  const auto r =
      RunCommand(fmt::format("printf 'GET /wait HTTP/1.1\\r\\nHost: app.test.local\\r\\n\\r\\n' | "
                             "openssl s_client -connect 127.0.0.1:{} -servername app.test.local -alpn http/1.1 2>&1",
                             port_));
  EXPECT_TRUE(Eventually([&] { return handler_.cancelled.load() == before + 1; })) << r.out;
}

TEST_P(HttpsServer, ConnectionsTakeTheThreadsInTurnAndStayOnTheirs) {
  // Four connections of three requests each over the pool's two threads.
  std::vector<std::string> threads;
  for (int connection = 0; connection < 4; ++connection) {
    const auto r = RunCommand(curl(url("/thread") + " " + url("/thread") + " " + url("/thread")));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> seen;
    for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
      seen.push_back(r.out.substr(at, end - at));
    }
    ASSERT_EQ(seen.size(), 3u) << r.out;
    EXPECT_TRUE(seen[1] == seen[0] && seen[2] == seen[0]) << "one connection, one thread: " << r.out;
    threads.push_back(seen[0]);
  }
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_EQ(threads[0], threads[2]);
  EXPECT_EQ(threads[1], threads[3]);
}

TEST_P(HttpsServer, HeadAnswersCarryNoBody) {
  const auto r = RunCommand(curl("-I " + url("/hello")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(lower(r.out).find("content-length: 6"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hello"), std::string::npos) << r.out;
}

TEST_P(HttpsServer, NextRequestOnAConnectionSeesNothingOfTheLast) {
  // A connection serves its next request with the state the last one left
  // (HTTP/2 reuses an ended stream's object): a plain GET after a request
  // with a cookie, a query and a body must see none of them.
  const std::string again = CurlBase(certs_, port_).substr(std::string_view("curl ").size());
  const auto r = RunCommand(curl("-D - -H 'Cookie: a=1' --data-binary hello " + url("/echo/one?x=1")) + " --next " +
                            again + " " + GetParam() + " -D - -w 'connects=%{num_connects}' " + url("/echo/two"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = lower(r.out);
  const auto second = out.find("http/", out.find("hello"));
  ASSERT_NE(second, std::string::npos) << r.out;
  const std::string first_answer = out.substr(0, second);
  const std::string second_answer = out.substr(second);
  EXPECT_NE(first_answer.find("x-cookie: a=1\r\n"), std::string::npos) << r.out;
  for (const std::string line :
       {"x-method: get\r\n", "x-path: /echo/two\r\n", "x-query: \r\n", "x-cookie: \r\n", "x-content-length: 0\r\n"}) {
    EXPECT_NE(second_answer.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // No body came back, and both went over one connection.
  EXPECT_TRUE(second_answer.ends_with("\r\n\r\nconnects=0")) << r.out;
}

TEST_P(HttpsServer, ManyKeepAliveRequestsAreAllAnswered) {
  // Many short exchanges on few connections, served by two threads: the
  // next request may arrive just as the previous one ends.
  KESTLE_REQUIRE_TOOL("h2load");
  const std::string mode = GetParam() == "--http2" ? "-m 10" : "--h1";
  const auto r = RunCommand(fmt::format("h2load -N 10 -n 20000 -c 16 {} https://127.0.0.1:{}/hello", mode, port_),
                            std::chrono::seconds(120));
  EXPECT_NE(r.out.find("20000 succeeded, 0 failed, 0 errored, 0 timeout"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Protocols, HttpsServer, ::testing::Values("--http1.1", "--http2"),
                         [](const auto& info) { return info.param == "--http2" ? "H2" : "H1"; });

}  // namespace
}  // namespace kestle::testing
