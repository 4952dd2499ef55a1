/*
 * Tests the proxy Handler end to end. ProxyTest builds routes into a Router and runs
 * Handler::Serve on IoThreads, feeding a ClientRequest and writing into a RecordingWriter. It then
 * checks the status, headers and body written, the lines printed to stdout and the records kept by
 * the stats Collector. ProxyUpstreamTest adds a Python upstream behind app.test, driven by request
 * path, to cover forwarding headers, path rewriting, streaming, trailers, WebSocket tunnels, h2c
 * upstreams and clients that go away.
 */
#include "proxy/handler.hpp"

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "net/client/client_support.hpp"
#include "net/client/transports.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle::proxy {
namespace {

using namespace kestle::testing::client;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace http = net::http;

// Turns %XX escapes into bytes for the decoded path, e.g. /a%20b gives /a b. A % with fewer than
// two characters after it is copied as is, and std::stoi throws when no hex digit follows, so test
// targets must use valid escapes.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A request as the server hands it over; the body is empty unless given.
struct ClientRequest {
  http::Request req;
  StringBody empty{""};

  // Splits target at its first '?' into raw path and raw query, with no '?' giving an empty query,
  // and decodes only the path: /a%20b?x gives raw_path /a%20b, path /a b and raw_query x.
  ClientRequest(std::string method, std::string host, std::string target, std::string remote = "1.2.3.4:5678") {
    req.method = std::move(method);
    req.host = std::move(host);
    req.target = target;
    const auto q = target.find('?');
    req.raw_path = target.substr(0, q);
    req.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    req.path = percentDecode(req.raw_path);
    req.remote_addr = std::move(remote);
    // body points at this object's own member, which is why copying is deleted: a copy would still
    // point at the original's body.
    req.body = &empty;
  }
  ClientRequest(const ClientRequest&) = delete;
};

// The upstream's view of a header: every value of that name, exact spelling.
std::vector<std::string> seen(const json& echo, std::string_view name) {
  std::vector<std::string> out;
  // The upstream's JSON lists the headers it received as [name, value] pairs.
  for (const auto& h : echo["headers"]) {
    if (h[0].get<std::string>() == name) out.push_back(h[1].get<std::string>());
  }
  return out;
}

class ProxyTest : public ::testing::Test {
 protected:
  // Each call adds to routes_ and hands the whole list to the router again, so routes accumulate;
  // a test that replaces its route clears routes_ first.
  void AddRoute(std::string host, std::string path, std::string target, bool strip = false, bool h2c = false) {
    model::Route r;
    r.Hostname = std::move(host);
    r.Path = std::move(path);
    r.Target = std::move(target);
    r.StripPath = strip;
    r.H2C = h2c;
    r.Source = "static";
    routes_.push_back(r);
    router_.Update(routes_);
  }

  // Serves one request to its end.
  std::unique_ptr<RecordingWriter> Serve(ClientRequest& c) {
    auto w = std::make_unique<RecordingWriter>(io_.io());
    // Runs the handler until its coroutine returns, so the writer holds the complete answer.
    io_.Run(handler_.Serve(c.req, *w));
    return w;
  }

  // Up to 100 records, newest first: records[0] is the latest request.
  std::vector<stats::RequestRecord> Records() { return stats_.GetRecentRequests(100); }

  std::string Target(int port) { return "http://127.0.0.1:" + std::to_string(port); }

  // Members are built in declaration order, so io_, router_ and stats_ exist before handler_ takes
  // them.
  IoThreads io_;
  std::vector<model::Route> routes_;
  router::Router router_;
  stats::Collector stats_{"kestle.localtest.me"};
  Handler handler_{router_, stats_, io_.executor()};
};

// Tests with the Python upstream behind the route app.test.
class ProxyUpstreamTest : public ProxyTest {
 protected:
  // The upstream is created only after the Python check, which may skip the test, and must be ok
  // before app.test is routed to its port.
  void SetUp() override {
    KESTLE_REQUIRE_PYTHON();
    up_.emplace();
    ASSERT_TRUE(up_->ok());
    AddRoute("app.test", "/", Target(up_->port()));
  }
  int port() const { return up_->port(); }

  std::optional<PyUpstream> up_;
};

TEST_F(ProxyTest, RequestWithoutRouteGets404) {
  // Every case's host misses this only route, so its target is never used.
  AddRoute("app.test", "/", "http://127.0.0.1:1");
  struct Case {
    std::string host;
    std::string message;
    std::string logged_host;
  };
  const std::vector<Case> cases = {
      {"other.test:443", "No route for other.test", "other.test"},
      {"[::1]:443", "No route for [", "["},
      {"", "No route for ", ""},
  };
  // The port is stripped from the host for lookup, message, log line and record, and an empty host
  // still gets a 404. Each miss is recorded with target none and a zero duration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    StdoutCapture out;
    ClientRequest req("GET", c.host, "/x");
    auto w = Serve(req);
    EXPECT_EQ(w->status(), 404);
    EXPECT_EQ(w->body(), c.message + "\n");
    EXPECT_EQ(w->headers().Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(w->headers().Get("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_NE(out.Text().find("404   GET " + c.logged_host + "/x -> no route\n"), std::string::npos) << out.Text();
    const auto records = Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].Hostname, c.logged_host);
    EXPECT_EQ(records[0].Target, "none");
    EXPECT_EQ(records[0].Status, 404);
    EXPECT_EQ(records[0].DurationMs, 0);
  }
}

TEST_F(ProxyTest, TargetThatIsNoUrlGets502AndIsNeverDialled) {
  // A listener on the port the malformed targets start with: a dial to it
  // would sit in its backlog.
  asio::io_context ioc;
  // Port 0 lets the system pick a free port; with non-blocking accept, would_block comes back at
  // once when nobody connected.
  asio::ip::tcp::acceptor upstream(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  upstream.non_blocking(true);
  const std::string port = std::to_string(upstream.local_endpoint().port());
  // Each target starts like a URL on the listener's port but is malformed: junk after the port, a
  // negative port or an unclosed IPv6 bracket.
  for (const std::string& target :
       std::vector<std::string>{"http://127.0.0.1:" + port + "x", "http://127.0.0.1:" + port + "x/a",
                                "http://127.0.0.1:-" + port, "http://[::1"}) {
    SCOPED_TRACE(target);
    routes_.clear();
    AddRoute("app.test", "/", target);
    StdoutCapture out;
    ClientRequest req("GET", "app.test", "/x");
    auto w = Serve(req);
    EXPECT_EQ(w->status(), 502);
    EXPECT_EQ(w->body(), "Invalid target URL\n");
    // A malformed target prints nothing and, per the final check, is never counted in the stats.
    EXPECT_EQ(out.Text(), "");
    boost::system::error_code ec;
    upstream.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the target was dialled";
  }
  EXPECT_EQ(stats_.GetTotalRequests(), 0);
}

TEST_F(ProxyTest, RouteWithoutTargetIsUnreachable) {
  // <nil> is the text a null target becomes in the file provider; unlike a malformed target, it is
  // logged as a proxy error and recorded.
  AddRoute("app.test", "/", "<nil>");
  StdoutCapture out;
  ClientRequest req("GET", "app.test", "/x");
  auto w = Serve(req);
  EXPECT_EQ(w->status(), 502);
  EXPECT_EQ(w->body(), "Upstream unreachable: <nil>\n");
  EXPECT_NE(out.Text().find("ERROR Proxy error: app.test/x -> <nil>: unsupported protocol scheme \"\""),
            std::string::npos)
      << out.Text();
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Target, "<nil>");
  EXPECT_EQ(records[0].Status, 502);
}

TEST_F(ProxyTest, UnreachableUpstreamGets502WithOneErrorLineAndRecord) {
  // A port found free, so nothing should answer the dial.
  const std::string target = Target(kestle::testing::FreePort());
  AddRoute("app.test", "/", target);
  StdoutCapture out;
  ClientRequest req("POST", "app.test:443", "/x?y=1");
  auto w = Serve(req);
  EXPECT_EQ(w->status(), 502);
  EXPECT_EQ(w->body(), "Upstream unreachable: " + target + "\n");
  const std::string text = out.Text();
  EXPECT_NE(text.find("ERROR Proxy error: app.test/x -> " + target + ": dial tcp 127.0.0.1:"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("   POST "), std::string::npos) << "no request line besides the error line";
  // The record's path leaves out the query, and its duration is above zero even though no upstream
  // answered.
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Method, "POST");
  EXPECT_EQ(records[0].Path, "/x");
  EXPECT_EQ(records[0].Target, target);
  EXPECT_EQ(records[0].Status, 502);
  EXPECT_GT(records[0].DurationMs, 0);
}

TEST_F(ProxyUpstreamTest, ForwardsWithForwardingHeadersAndWithoutHopByHopOnes) {
  struct Case {
    std::string remote;
    std::string forwarded_for;
  };
  for (const Case& c : {Case{"1.2.3.4:5678", "1.2.3.4:5678, 1.2.3.4"}, Case{"[::1]:5555", "[::1]:5555, ::1"}}) {
    SCOPED_TRACE(c.remote);
    StdoutCapture out;
    ClientRequest req("GET", "app.test:443", "/x", c.remote);
    auto& h = req.req.headers;
    h.Add("X-Forwarded-For", "9.9.9.9");
    h.Add("Connection", "keep-alive, X-Secret");
    h.Add("X-Secret", "s");
    h.Add("Keep-Alive", "timeout=5");
    h.Add("Proxy-Authorization", "Basic eA==");
    h.Add("Te", "trailers, deflate");
    h.Add("Cookie", "a=1");
    h.Add("Cookie", "b=2");
    h.Add("Accept-Encoding", "gzip");
    // Connection names X-Secret, so that header is dropped along with the hop-by-hop ones. Te
    // keeps only trailers, and the two Cookie headers reach the upstream joined by "; ".
    auto w = Serve(req);
    ASSERT_EQ(w->status(), 200) << w->body();
    const json echo = json::parse(w->body());
    // Host keeps the client's port, while X-Forwarded-Host drops it.
    EXPECT_EQ(seen(echo, "Host"), std::vector<std::string>{"app.test:443"});
    EXPECT_EQ(seen(echo, "X-Forwarded-For"), std::vector<std::string>{c.forwarded_for});
    EXPECT_EQ(seen(echo, "X-Forwarded-Proto"), std::vector<std::string>{"https"});
    EXPECT_EQ(seen(echo, "X-Forwarded-Host"), std::vector<std::string>{"app.test"});
    EXPECT_EQ(seen(echo, "Te"), std::vector<std::string>{"trailers"});
    EXPECT_EQ(seen(echo, "Cookie"), std::vector<std::string>{"a=1; b=2"});
    EXPECT_EQ(seen(echo, "Accept-Encoding"), std::vector<std::string>{"gzip"});
    for (const char* gone : {"Connection", "X-Secret", "Keep-Alive", "Proxy-Authorization"}) {
      EXPECT_TRUE(seen(echo, gone).empty()) << gone;
    }
    EXPECT_EQ(w->headers().Get("Content-Type").value_or(""), "application/json");
    // The request line shows the port-less host and the route's target.
    EXPECT_NE(out.Text().find("200   GET app.test/x -> " + Target(port()) + "\n"), std::string::npos) << out.Text();
    const auto records = Records();
    EXPECT_EQ(records[0].Status, 200);
    EXPECT_EQ(records[0].Target, Target(port()));
    EXPECT_GT(records[0].DurationMs, 0);
  }
  // One count per pass of the loop.
  EXPECT_EQ(stats_.GetTotalRequests(), 2);
}

TEST_F(ProxyUpstreamTest, RewritesThePathAndKeepsTheQuery) {
  // Four routes on the same upstream: one whose target carries its own path and query, two on /api
  // with and without strip, and a stripping route on /.
  AddRoute("base.test", "/", Target(port()) + "/base?ignored=1");
  AddRoute("api.test", "/api", Target(port()), /*strip=*/true);
  AddRoute("raw.test", "/api", Target(port()));
  AddRoute("root.test", "/", Target(port()), /*strip=*/true);
  struct Case {
    std::string host;
    std::string target;
    std::string upstream_target;
  };
  const std::vector<Case> cases = {
      {"base.test", "/x?q=1", "/x?q=1"},                   // the target's own path and query are not used
      {"base.test", "/a%2Fb%41?x", "/a%2Fb%41?x"},         // unchanged path keeps the client's escaping
      {"api.test", "/api/users?id=7&b", "/users?id=7&b"},  // query kept when stripped
      {"api.test", "/api?x=1", "/?x=1"},
      {"api.test", "/api/a%20b%2Fc", "/a%20b/c"},  // stripped: standard escaping of the decoded path
      {"raw.test", "/api/x", "/api/x"},
      {"root.test", "/a/b", "/a/b"},
      {"base.test", "/x/\xe2\x82\xac", "/x/%E2%82%AC"},  // escapes in upper case, raw UTF-8 or not
      {"base.test", "/x/%e2%82%ac", "/x/%E2%82%AC"},
      {"api.test", "/api/\xe2\x82\xac", "/%E2%82%AC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.target);
    ClientRequest req("GET", c.host, c.target);
    auto w = Serve(req);
    ASSERT_EQ(w->status(), 200) << w->body();
    // The upstream echoes the request target it received.
    EXPECT_EQ(json::parse(w->body())["target"], c.upstream_target);
  }
  // With newest first, back() is the first case and records[5] the fifth, /api/a%20b%2Fc, whose
  // record holds the decoded path.
  const auto records = Records();
  EXPECT_EQ(records.back().Path, "/x") << "the record keeps the received path";
  EXPECT_EQ(records[5].Path, "/api/a b/c");
}

TEST_F(ProxyUpstreamTest, UpstreamErrorStatusPassesThroughAndCounts) {
  StdoutCapture out;
  ClientRequest req("GET", "app.test", "/status/503");
  auto w = Serve(req);
  // The upstream's status and body pass through unchanged and count as an error for the host.
  EXPECT_EQ(w->status(), 503);
  EXPECT_EQ(w->body(), "status 503 from upstream");
  EXPECT_NE(out.Text().find("503   GET app.test/status/503 -> "), std::string::npos) << out.Text();
  EXPECT_EQ(stats_.GetHostStats()["app.test"].ErrorCount, 1);
}

TEST_F(ProxyUpstreamTest, EventStreamReachesTheClientBeforeTheUpstreamFinishes) {
  ClientRequest req("GET", "app.test", "/sse");
  RecordingWriter w(io_.io());
  // Spawned rather than run, so the test can watch the writer while the handler streams; the
  // upstream holds back the rest of the stream until /release arrives.
  auto serving = io_.Spawn(handler_.Serve(req.req, w));
  EXPECT_TRUE(w.WaitFor([](const RecordingWriter& r) { return r.flushed().find("data: first") != std::string::npos; }));
  EXPECT_FALSE(w.finished());
  EXPECT_EQ(Records().size(), 1u) << "recorded once the head went out, not at the end of the stream";
  // A separate transport reaches the upstream directly, outside the handler, to send /release.
  net::client::PooledTransport other(io_.executor());
  auto release = [&]() -> asio::awaitable<int> {
    http::UpstreamRequest r;
    r.method = "GET";
    r.scheme = "http";
    r.host = "127.0.0.1";
    r.port = static_cast<std::uint16_t>(port());
    r.target = "/release";
    auto answer = co_await other.RoundTrip(r);
    // A failed round trip yields 0, so the check below fails instead of the coroutine throwing.
    if (!answer) co_return 0;
    co_await ReadAll(*answer->body);
    co_return answer->status;
  };
  EXPECT_EQ(io_.Run(release()), 200);
  // After the release the stream ends and Wait collects the spawned serve.
  io_.Wait(serving);
  EXPECT_EQ(w.body(), "data: first\n\ndata: second\n\n");
  EXPECT_TRUE(w.finished());
  EXPECT_EQ(w.headers().Get("Content-Type").value_or(""), "text/event-stream");
}

TEST_F(ProxyUpstreamTest, AnswerGoesOutBeforeItsLineAndRecord) {
  StdoutCapture out;
  ClientRequest req("GET", "app.test", "/names");  // head and body in one write
  RecordingWriter w(io_.io());
  std::optional<std::int64_t> counted;
  // The first output of any kind takes the request count at that moment.
  w.OnOutput([&] {
    if (!counted) counted = stats_.GetTotalRequests();
  });
  io_.Run(handler_.Serve(req.req, w));
  // A count of 0 at first output means the answer left before the line was printed and the request
  // recorded.
  EXPECT_EQ(counted, 0) << "the answer's first output waited for the bookkeeping";
  EXPECT_EQ(stats_.GetTotalRequests(), 1);
  EXPECT_NE(out.Text().find("200   GET app.test/names -> "), std::string::npos) << out.Text();
}

TEST_F(ProxyUpstreamTest, LargeBodiesStreamBothWays) {
  // 4 << 20 is 4,194,304 bytes, handed over in 32,768-byte pieces with no known length.
  const std::string upload = Pattern(4 << 20);
  ClientRequest post("POST", "app.test", "/echo");
  StringBody body(upload, 32768);
  post.req.body = &body;
  post.req.content_length = -1;  // as an HTTP/2 client sends it
  auto w = Serve(post);
  ASSERT_EQ(w->status(), 200) << w->body();
  // The upstream returns a SHA-256 of what it received, so the whole upload is checked without
  // being echoed back.
  EXPECT_EQ(json::parse(w->body())["body_sha256"], Sha256(upload));

  ClientRequest get("GET", "app.test", "/download/8000000");
  w = Serve(get);
  // The download's known length passes through as Content-Length.
  EXPECT_EQ(w->headers().Get("Content-Length").value_or(""), "8000000");
  EXPECT_EQ(Sha256(w->body()), Sha256(Pattern(8000000)));
  EXPECT_TRUE(w->finished());
}

TEST_F(ProxyUpstreamTest, UpstreamFailingMidBodyAbortsTheClientResponse) {
  ClientRequest req("GET", "app.test", "/reset");
  // The client already has its 200 when the upstream at /reset fails, so the answer is aborted
  // rather than finished.
  auto w = Serve(req);
  EXPECT_EQ(w->status(), 200);
  EXPECT_TRUE(w->aborted());
  EXPECT_FALSE(w->finished());
  EXPECT_LT(w->body().size(), 100000u);
  EXPECT_EQ(Records()[0].Status, 200) << "counted when the head arrived";
}

TEST_F(ProxyUpstreamTest, ClientGoneMidBodyReleasesTheUpstream) {
  ClientRequest req("GET", "app.test", "/download/50000000");
  RecordingWriter w(io_.io());
  // Every write to the client fails, so the 50,000,000-byte download cannot be delivered; Run
  // returning shows the handler gave up instead of reading on.
  w.FailWrites();
  io_.Run(handler_.Serve(req.req, w));
  EXPECT_TRUE(w.aborted());
  EXPECT_FALSE(w.finished());
}

TEST_F(ProxyUpstreamTest, TrailersPassOn) {
  ClientRequest req("GET", "app.test", "/trailers");
  auto w = Serve(req);
  EXPECT_EQ(w->body(), "hello");
  // The announced Trailer header reaches the client, chunked framing does not, and the trailer
  // value arrives on its own.
  EXPECT_EQ(w->headers().Get("Trailer").value_or(""), "X-Checksum");
  EXPECT_FALSE(w->headers().Has("Transfer-Encoding"));
  EXPECT_EQ(w->trailers().Get("X-Checksum").value_or(""), "abc123");
}

TEST_F(ProxyUpstreamTest, WebSocketIsTunnelledAfterThe101) {
  AddRoute("ws.test", "/", Target(port()));
  StdoutCapture out;
  ClientRequest req("GET", "ws.test", "/ws");
  // Names as the server's header store keeps them: canonical form.
  req.req.headers.Add("Connection", "Upgrade");
  req.req.headers.Add("Upgrade", "websocket");
  req.req.headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  req.req.headers.Add("Sec-WebSocket-Version", "13");
  // The store spells the third name Sec-Websocket-Key, while the upstream must see
  // Sec-WebSocket-Key, so the handler has to restore that spelling.
  ASSERT_TRUE(req.req.headers.begin()[2].name == "Sec-Websocket-Key");
  RecordingWriter w(io_.io());
  auto serving = io_.Spawn(handler_.Serve(req.req, w));
  std::optional<asio::ip::tcp::socket> client;
  // After the 101 the writer hands over the client's raw socket for the tunnel.
  ASSERT_TRUE(w.WaitFor([&](const RecordingWriter&) { return (client = w.TakeClientSocket()).has_value(); }));
  // A 10 s receive timeout turns a stalled tunnel into a failed read instead of a hung test.
  const timeval limit{10, 0};
  ::setsockopt(client->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

  // The upstream's first frame lists the header names it received.
  unsigned char head[2];
  asio::read(*client, asio::buffer(head));
  // The frame's second byte gives its length. The value 126 means a two-byte big-endian length
  // follows, e.g. bytes 1 and 44 give 300.
  std::size_t length = head[1];
  if (length == 126) {
    unsigned char extended[2];
    asio::read(*client, asio::buffer(extended));
    length = (std::size_t{extended[0]} << 8) | extended[1];
  }
  std::string hello(length, '\0');
  asio::read(*client, asio::buffer(hello));
  const json names = json::parse(hello)["names"];
  for (const char* name : {"Sec-WebSocket-Key", "Sec-WebSocket-Version", "Connection", "Upgrade"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " in " << hello;
  }
  const char frame[] = {'\x81', '\x82', 0, 0, 0, 0, 'h', 'i'};
  asio::write(*client, asio::buffer(frame));
  // The echo comes back as a four-byte frame: its two-byte head followed by hi.
  char echo[4];
  asio::read(*client, asio::buffer(echo));
  EXPECT_EQ(std::string(echo + 2, 2), "hi");
  // Closing the client socket ends the tunnel and lets the spawned serve finish.
  client->close();
  io_.Wait(serving);

  EXPECT_EQ(w.status(), 101);
  EXPECT_EQ(w.headers().Get("Upgrade").value_or(""), "websocket");
  EXPECT_FALSE(w.headers().Get("Sec-WebSocket-Accept").value_or("").empty());
  const std::string text = out.Text();
  EXPECT_NE(text.find("101   GET ws.test/ws -> "), std::string::npos) << text;
  // A normal end of the tunnel must not be logged as a proxy error.
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Status, 101);
}

TEST_F(ProxyTest, H2cRoutesSpeakHttp2WithPriorKnowledge) {
  // Needs nghttpd as an h2c upstream besides the Python one; the handler speaks HTTP/2 only to the
  // route flagged h2c.
  KESTLE_REQUIRE_TOOL("nghttpd");
  KESTLE_REQUIRE_PYTHON();
  kestle::testing::TempDir docroot;
  kestle::testing::WriteFile(docroot / "hello.txt", "hello over h2c");
  Nghttpd h2c(docroot.path());
  PyUpstream h1;
  ASSERT_TRUE(h2c.ok() && h1.ok());
  AddRoute("h2c.test", "/", Target(h2c.port()), false, /*h2c=*/true);
  AddRoute("h1.test", "/", Target(h1.port()));
  ClientRequest over_h2("GET", "h2c.test", "/hello.txt");
  auto w = Serve(over_h2);
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(), "hello over h2c");
  ClientRequest over_h1("GET", "h1.test", "/echo");
  w = Serve(over_h1);
  ASSERT_EQ(w->status(), 200);
  // The other route shows its upstream was reached over HTTP/1.1.
  EXPECT_EQ(json::parse(w->body())["version"], "HTTP/1.1");
}

TEST_F(ProxyUpstreamTest, ClientGoingAwayEndsTheUpstreamRequest) {
  StdoutCapture out;
  ClientRequest req("GET", "app.test", "/hang");
  RecordingWriter w(io_.io());
  auto gone = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    // Whichever side finishes first ends the other, so after 300 ms the timer cancels the handler
    // as a departing client would.
    co_await (http::InvokeHandler(handler_, req.req, w) || timer.async_wait(asio::use_awaitable));
  };
  io_.Run(gone());
  // The upstream prints HANG-ENDED once its hanging request is closed, showing the cancel reached
  // it.
  EXPECT_TRUE(up_->process().WaitForStdout("HANG-ENDED"));
  EXPECT_NE(out.Text().find("ERROR Proxy error: app.test/hang -> "), std::string::npos) << out.Text();
  // The abandoned request is logged as a proxy error and recorded with 502.
  EXPECT_EQ(Records()[0].Status, 502);
}

}  // namespace
}  // namespace kestle::proxy
