// The dashboard files of the real binary (built with the test's small
// tree), fetched with curl; and the development proxy in front of a real
// HTTP and WebSocket server, reachable or not.
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dashboard_support.hpp"
#include "net/client/client_support.hpp"
#include "websocket_client.hpp"

namespace kestle {
namespace {

using json = nlohmann::json;
using testing::dashboard::Answer;
using testing::dashboard::Kestle;

// The fixture files are read from the source tree and compared byte for byte with what the fixture
// binary serves.
std::string fixture(const std::string& name) {
  return testing::ReadFile(std::string(KESTLE_SOURCE_DIR) + "/tests/api/fixture_ui/" + name);
}

TEST(DashboardE2E, EmbeddedFilesAsASinglePageApplication) {
  KESTLE_REQUIRE_TOOL("curl");
  KESTLE_REQUIRE_TOOL("openssl");
  Kestle kestle;
  ASSERT_TRUE(kestle.Start());
  // Start unsets VITE_DEV_URL, so the dashboard serves its embedded files, and this log line
  // confirms that mode.
  ASSERT_TRUE(kestle.process().WaitForStdout("INFO  Dashboard serving embedded UI"));
  const std::string shell = fixture("index.html");
  const std::string script = fixture("assets/index-3f9a1c7e.js");
  const std::string style = fixture("assets/index-b27e4410.css");
  const std::string html = "text/html; charset=utf-8";
  struct Case {
    std::string path;
    std::string args;
    int status;
    std::string content_type;
    std::string body;
    std::optional<std::string> location;
  };
  // Unknown paths, missing assets, /api/stats/, dot segments, encoded dots and double slashes all
  // get the shell with 200. /index.html and /assets redirect relatively, keeping the query. "-r
  // 6-9" yields 4 bytes, "-r -8" the last 8, a start past the end gives 416, and a multi-range is
  // answered whole with 200.
  const std::vector<Case> cases = {
      {"/", "", 200, html, shell, std::nullopt},
      {"/settings", "", 200, html, shell, std::nullopt},
      {"/activity/requests?x=1", "", 200, html, shell, std::nullopt},
      {"/assets/index-3f9a1c7e.js", "", 200, "text/javascript; charset=utf-8", script, std::nullopt},
      {"/assets/index-b27e4410.css", "", 200, "text/css; charset=utf-8", style, std::nullopt},
      {"/assets/missing.js", "", 200, html, shell, std::nullopt},
      {"/api/stats/", "", 200, html, shell, std::nullopt},
      {"/assets/../index.html", "", 200, html, shell, std::nullopt},
      {"/assets/%2e%2e/assets/index-3f9a1c7e.js", "", 200, html, shell, std::nullopt},
      {"/assets//index-3f9a1c7e.js", "", 200, html, shell, std::nullopt},
      {"/assets/", "", 200, html, shell, std::nullopt},
      {"/index.html", "", 301, "", "", "./"},
      {"/assets", "", 301, "", "", "assets/"},
      {"/assets?v=2", "", 301, "", "", "assets/?v=2"},
      {"/assets/index-3f9a1c7e.js", "-r 6-9", 206, "text/javascript; charset=utf-8", script.substr(6, 4), std::nullopt},
      {"/assets/index-3f9a1c7e.js", "-r -8", 206, "text/javascript; charset=utf-8", script.substr(script.size() - 8),
       std::nullopt},
      {"/assets/index-3f9a1c7e.js", "-r 5000-", 416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n",
       std::nullopt},
      {"/assets/index-3f9a1c7e.js", "-r 0-1,4-5", 200, "text/javascript; charset=utf-8", script, std::nullopt},
      {"/", "-H 'If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT'", 200, html, shell, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.args);
    const Answer a = kestle.Get(c.path, c.args);
    EXPECT_EQ(a.status, c.status) << a.error;
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("location"), c.location);
    // No answer may carry Last-Modified, so the If-Modified-Since case still receives the full
    // shell.
    EXPECT_EQ(a.Header("last-modified"), std::nullopt);
    if (!c.content_type.empty()) {
      EXPECT_EQ(a.Header("content-type"), c.content_type);
    }
    if (c.status == 200) {
      EXPECT_EQ(a.Header("accept-ranges"), "bytes");
    }
  }
  // A satisfied range reports its span and the full size. An unsatisfiable one reports "*" and the
  // size.
  EXPECT_EQ(kestle.Get("/assets/index-3f9a1c7e.js", "-r 6-9").Header("content-range"),
            fmt::format("bytes 6-9/{}", script.size()));
  EXPECT_EQ(kestle.Get("/assets/index-3f9a1c7e.js", "-r 5000-").Header("content-range"),
            fmt::format("bytes */{}", script.size()));
}

class DevProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("curl");
    KESTLE_REQUIRE_TOOL("openssl");
    KESTLE_REQUIRE_PYTHON();
  }
};

TEST_F(DevProxyE2E, ForwardsToTheDevelopmentServerWithTheBrowsersHost) {
  testing::client::PyUpstream dev;
  ASSERT_TRUE(dev.ok());
  // The development URL carries its own query. The expected target below places it before the
  // request's query, on the request's path.
  const std::string url = fmt::format("http://127.0.0.1:{}/?from=dev", dev.port());
  Kestle kestle;
  ASSERT_TRUE(kestle.Start({}, {{"VITE_DEV_URL", url}}));
  ASSERT_TRUE(kestle.process().WaitForStdout("INFO  Dashboard proxying to Vite dev server: " + url));

  const Answer a = kestle.Get("/src/main.tsx?t=1", "-H 'X-Forwarded-For: 10.9.8.7'");
  ASSERT_EQ(a.status, 200) << a.error;
  const json echo = json::parse(a.body);
  EXPECT_EQ(echo["target"], "/src/main.tsx?from=dev&t=1");
  std::map<std::string, std::vector<std::string>> seen;
  // The echo lists headers as [name, value] pairs. Grouping them per name shows any duplicates.
  for (const auto& h : echo["headers"]) seen[h[0].get<std::string>()].push_back(h[1].get<std::string>());
  EXPECT_EQ(seen["Host"], std::vector<std::string>{"kestle.e2e.test:" + std::to_string(kestle.Port())});
  EXPECT_EQ(seen["X-Forwarded-For"], std::vector<std::string>{"10.9.8.7, 127.0.0.1"});
  EXPECT_FALSE(seen.contains("X-Forwarded-Proto"));
  EXPECT_FALSE(seen.contains("X-Forwarded-Host"));

  // The API stays kestle's own; nothing of the development traffic is logged or counted.
  EXPECT_EQ(kestle.Get("/api/health").body, "{\"status\":\"ok\"}\n");
  // Development traffic is neither counted nor logged.
  EXPECT_EQ(json::parse(kestle.Get("/api/stats").body)["totalRequests"], 0);
  EXPECT_EQ(kestle.process().Stdout(true).find("main.tsx"), std::string::npos);

  // The live-reload WebSocket is tunnelled: the upgrade, the server's first
  // frame (the header names it received) and an echo.
  testing::TlsWebSocket ws(kestle.Port(), "kestle.e2e.test", kestle.CaFile());
  // The upgrade goes through TLS to the dashboard host, and the answer must be a 101 carrying the
  // expected accept key.
  const std::string head = ws.Handshake("/ws", "kestle.e2e.test");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find(testing::TlsWebSocket::kAccept), std::string::npos) << head;
  // The server's first frame lists the header names it received, which proves the
  // Sec-WebSocket-Key was passed through.
  const json names = json::parse(ws.ReadFrame())["names"];
  EXPECT_NE(std::find(names.begin(), names.end(), "Sec-WebSocket-Key"), names.end()) << names.dump();
  ws.WriteText("hello");
  EXPECT_EQ(ws.ReadFrame(), "hello");
}

TEST_F(DevProxyE2E, AnUnreachableServerGives502AndAStandardErrorLine) {
  // A port from FreePort that nothing is started on, so dialling it fails.
  const int dead = testing::FreePort();
  Kestle kestle;
  ASSERT_TRUE(kestle.Start({}, {{"VITE_DEV_URL", fmt::format("http://127.0.0.1:{}", dead)}}));
  const Answer a = kestle.Get("/");
  EXPECT_EQ(a.status, 502) << a.error;
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.Header("content-length"), "0");
  ASSERT_TRUE(kestle.process().WaitForStderr("http: proxy error: "));
  // The whole standard error must be exactly one line: a date and time, then the proxy error
  // naming the dial target.
  static const std::regex kLine(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: proxy error: dial tcp 127\.0\.0\.1:\d+: .+\n$)");
  EXPECT_TRUE(std::regex_match(kestle.process().Stderr(), kLine)) << kestle.process().Stderr();
  EXPECT_EQ(json::parse(kestle.Get("/api/stats").body)["totalRequests"], 0);
}

TEST_F(DevProxyE2E, AnAddressThatIsNoUrlAnswers500WhileTheApiWorks) {
  Kestle kestle;
  // The unclosed bracket makes the URL fail to parse; the binary logs this and keeps running.
  ASSERT_TRUE(kestle.Start({}, {{"VITE_DEV_URL", "http://[::1"}}));
  ASSERT_TRUE(kestle.process().WaitForStdout("ERROR Invalid VITE_DEV_URL: "));
  // Every non-API path, embedded assets included, answers 500 with this text, while the API keeps
  // answering.
  for (const std::string path : {"/", "/assets/index-3f9a1c7e.js"}) {
    const Answer a = kestle.Get(path);
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_EQ(a.body, "Invalid VITE_DEV_URL\n") << path;
  }
  EXPECT_EQ(kestle.Get("/api/health").body, "{\"status\":\"ok\"}\n");
}

}  // namespace
}  // namespace kestle
