#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "net/client/client_support.hpp"
#include "net/client/http1_client.hpp"
#include "net/client/transports.hpp"
#include "net/http/host_port.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle::net::client {
namespace {

using namespace kestle::testing::client;
using namespace std::chrono_literals;
using json = nlohmann::json;
using kestle::testing::TempDir;

// The Host header value is joined from host and port, so ("up.test", 8080) gives "up.test:8080" as
// in the serialiser cases. The port is narrowed to 16 bits, and the error cases pass an empty host
// with port 0.
http::UpstreamRequest request(std::string method, std::string scheme, std::string host, int port, std::string target) {
  http::UpstreamRequest req;
  req.method = std::move(method);
  req.scheme = std::move(scheme);
  req.host = std::move(host);
  req.port = static_cast<std::uint16_t>(port);
  req.target = std::move(target);
  req.host_header = http::JoinHostPort(req.host, req.port);
  return req;
}

// Flattened result of one round trip. Tests compare its strings instead of inspecting Result
// values inside the coroutine.
struct Answer {
  std::string error;  // RoundTrip's error, empty on success
  int status = 0;
  http::Fields headers;
  // Stays -1 when RoundTrip fails, and the chunked downloads below expect -1 as well.
  std::int64_t length = -1;
  std::string body;
  std::string body_error;  // the body's error, empty when it ended cleanly
  http::Fields trailers;
};

// Never throws for a failed round trip. The error goes into `error` and an empty Answer with
// status 0 comes back. Trailers are taken after the body was read, even when that read failed.
asio::awaitable<Answer> fetch(http::Transport& transport, http::UpstreamRequest req) {
  // As in a handler run by the server: cancellation arrives as error values.
  co_await asio::this_coro::throw_if_cancelled(false);
  Answer a;
  auto r = co_await transport.RoundTrip(req);
  if (!r) {
    a.error = r.error().message();
    co_return a;
  }
  a.status = r->status;
  a.headers = r->headers;
  a.length = r->content_length;
  auto body = co_await ReadAll(*r->body);
  if (body) {
    a.body = *body;
  } else {
    a.body_error = body.error().message();
  }
  a.trailers = r->body->Trailers();
  co_return a;
}

// Parses the body as JSON and throws if it is not. It is only used on answers from the upstream's
// echo paths.
json echoOf(const Answer& a) { return json::parse(a.body); }

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  // Remembers any earlier value of the variable so the destructor can put it back. The TLS tests
  // use this to point SSL_CERT_FILE at the test CA for the length of one test.
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Restores the earlier value, or removes the variable if there was none before.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Keeps the pointer it was given, so the name must outlive the object; both uses pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Tests against the Python upstream, started for each test.
class Http1Test : public ::testing::Test {
 protected:
  // The upstream is started only after the python3 check. `up_` is optional so that its
  // construction can wait until that check has passed.
  void SetUp() override {
    KESTLE_REQUIRE_PYTHON();
    up_.emplace();
    ASSERT_TRUE(up_->ok());
  }
  int port() const { return up_->port(); }

  IoThreads io_;
  std::optional<PyUpstream> up_;
};

// Checks that the serialiser writes the body framing itself and refuses text that would break the
// head.
TEST(SerializeRequestHeadTest, WritesFramingAndRefusesUnsafeText) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // -1 means a body of unknown length; any value other than -2 attaches `body`.
    std::int64_t length;  // -2: no body at all
    std::string want;     // the head, or "error: <part of the message>"
  };
  // Host always comes first, taken from `host_header`; the caller's Host, Content-Length and
  // Transfer-Encoding are dropped in favour of the body's own framing. A body of unknown length is
  // sent chunked. A POST without a body still declares Content-Length: 0, while a GET without one
  // declares nothing. CR/LF inside a value, and spaces in a name, target or method, are refused.
  const std::vector<Case> cases = {
      {"get",
       "GET",
       "/a?b=1",
       {{"Accept", "*/*"}},
       -2,
       "GET /a?b=1 HTTP/1.1\r\nHost: up.test:8080\r\nAccept: */*\r\n\r\n"},
      {"client framing dropped",
       "PUT",
       "/u",
       {{"Content-Length", "99"}, {"Transfer-Encoding", "gzip"}, {"Host", "x"}},
       5,
       "PUT /u HTTP/1.1\r\nHost: up.test:8080\r\nContent-Length: 5\r\n\r\n"},
      {"unknown length is chunked",
       "POST",
       "/u",
       {},
       -1,
       "POST /u HTTP/1.1\r\nHost: up.test:8080\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"empty POST declares zero",
       "POST",
       "/u",
       {},
       -2,
       "POST /u HTTP/1.1\r\nHost: up.test:8080\r\nContent-Length: 0\r\n\r\n"},
      {"value with line break", "GET", "/", {{"X-A", "1\r\nX-Injected: 1"}}, -2, "error: invalid header field value"},
      {"name with space", "GET", "/", {{"Bad Name", "1"}}, -2, "error: invalid header field name"},
      {"target with space", "GET", "/a b", {}, -2, "error: invalid request target"},
      {"method with space", "GE T", "/", {}, -2, "error: invalid method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringBody body("hello");
    http::UpstreamRequest req = request(c.method, "http", "up.test", 8080, c.target);
    for (const auto& [n, v] : c.headers) req.headers.Add(n, v);
    if (c.length != -2) {
      req.body = &body;
      req.content_length = c.length;
    }
    auto head = SerializeRequestHead(req);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(head);
      // `substr(7)` strips the "error: " prefix, so only part of the message has to match.
      EXPECT_NE(head.error().message().find(c.want.substr(7)), std::string::npos) << head.error().message();
    } else {
      ASSERT_TRUE(head) << head.error().message();
      EXPECT_EQ(*head, c.want);
    }
  }
}

// Two requests in a row on one transport: the second must reuse the first connection, and the
// upstream must see only the caller's headers.
TEST_F(Http1Test, ReusesIdleConnectionAndAddsNothingOfItsOwn) {
  PooledTransport transport(io_.executor());
  auto req = request("GET", "http", "127.0.0.1", port(), "/echo?x=1");
  req.headers.Add("Accept-Encoding", "br");
  const Answer first = io_.Run(fetch(transport, req));
  const Answer second = io_.Run(fetch(transport, req));
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(second.error, "");
  const json a = echoOf(first);
  const json b = echoOf(second);
  EXPECT_EQ(a["version"], "HTTP/1.1");
  EXPECT_EQ(a["target"], "/echo?x=1");
  EXPECT_EQ(a["peer"], b["peer"]) << "the second request must reuse the idle connection";
  // Only what the caller gave: no compression negotiation, no user agent.
  EXPECT_EQ(a["headers"],
            json::parse(R"([["Host", "127.0.0.1:)" + std::to_string(port()) + R"("], ["Accept-Encoding", "br"]])"));
  // Once both answers were read, exactly one connection is parked.
  EXPECT_EQ(transport.IdleConnections(), 1u);
}

TEST_F(Http1Test, KeepsAtMostTheIdleLimitsPerUpstreamAndInTotal) {
  PooledTransport::Options options;
  options.idle.max_per_key = 2;
  options.idle.max_total = 3;
  PooledTransport transport(io_.executor(), options);
  // Requests held at a gate until all arrived travel over that many connections.
  auto together = [&](std::string host, int n) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<Answer> answers(n);
    auto one = [&](int i) -> asio::awaitable<void> {
      answers[i] = co_await fetch(transport, request("GET", "http", host, port(), "/gate/" + std::to_string(n)));
    };
    // The && operator joins a fixed number of operands, so each count needs its own expression.
    if (n == 3) {
      co_await (one(0) && one(1) && one(2));
    } else {
      co_await (one(0) && one(1));
    }
    for (const auto& a : answers) EXPECT_EQ(a.status, 200) << a.error;
  };
  const std::string a_key = "http://127.0.0.1:" + std::to_string(port());
  const std::string b_key = "http://localhost:" + std::to_string(port());
  io_.Run(together("127.0.0.1", 3));
  EXPECT_EQ(transport.IdleConnections(a_key), 2u) << "a third idle connection to one upstream is closed";
  io_.Run(together("localhost", 2));
  EXPECT_EQ(transport.IdleConnections(), 3u);
  EXPECT_EQ(transport.IdleConnections(b_key), 2u);
  EXPECT_EQ(transport.IdleConnections(a_key), 1u) << "the least recently used one makes room";
}

// Two contexts share one transport. Each context dials its own connection, both are pooled under
// the same key, and each context later gets back its own connection.
TEST_F(Http1Test, EachThreadsContextReusesOnlyItsOwnConnections) {
  // The program runs one io_context per thread: a connection parked by one
  // must not serve a request of the other, whose reactor does not watch it.
  IoThreads other(1);
  PooledTransport transport(io_.executor());
  const auto req = request("GET", "http", "127.0.0.1", port(), "/echo");
  const json here = echoOf(io_.Run(fetch(transport, req)));
  const json there = echoOf(other.Run(fetch(transport, req)));
  EXPECT_NE(here["peer"], there["peer"]) << "a context dials its own connection";
  EXPECT_EQ(transport.IdleConnections(), 2u);
  EXPECT_EQ(echoOf(io_.Run(fetch(transport, req)))["peer"], here["peer"]);
  EXPECT_EQ(echoOf(other.Run(fetch(transport, req)))["peer"], there["peer"]);
  EXPECT_EQ(transport.IdleConnections("http://127.0.0.1:" + std::to_string(port())), 2u);
}

// Expiry happens on the io threads, so the test polls every 20ms, for up to 10s, until the pool is
// empty.
TEST_F(Http1Test, ClosesIdleConnectionsAfterTheirIdleTime) {
  PooledTransport::Options options;
  options.idle.idle_timeout = 200ms;
  PooledTransport transport(io_.executor(), options);
  ASSERT_EQ(io_.Run(fetch(transport, request("GET", "http", "127.0.0.1", port(), "/echo"))).status, 200);
  EXPECT_EQ(transport.IdleConnections(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (transport.IdleConnections() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(transport.IdleConnections(), 0u);
}

// The upstream ends /close with the connection closed, so nothing is pooled; the next request must
// dial afresh and still succeed.
TEST_F(Http1Test, ConnectionClosedByUpstreamIsNotReused) {
  PooledTransport transport(io_.executor());
  const Answer closing = io_.Run(fetch(transport, request("GET", "http", "127.0.0.1", port(), "/close")));
  EXPECT_EQ(closing.body, "ok");
  EXPECT_EQ(transport.IdleConnections(), 0u);
  const Answer next = io_.Run(fetch(transport, request("GET", "http", "127.0.0.1", port(), "/echo")));
  EXPECT_EQ(next.status, 200) << next.error;
}

// Each iteration first parks a fresh /drop-next connection. The GET that follows is sent again on
// a new connection (its peer differs from the first). The DELETE is not resent, and the closed
// connection is reported as its error with no status.
TEST_F(Http1Test, RequestOnAConnectionClosedUnderItIsRetriedWhenSafe) {
  PooledTransport transport(io_.executor());
  struct Case {
    std::string method;
    bool retried;
  };
  for (const Case& c : {Case{"GET", true}, Case{"DELETE", false}}) {
    SCOPED_TRACE(c.method);
    const Answer first = io_.Run(fetch(transport, request("GET", "http", "127.0.0.1", port(), "/drop-next")));
    ASSERT_EQ(first.status, 200) << first.error;
    EXPECT_EQ(transport.IdleConnections(), 1u);
    // The pooled connection is dropped by the upstream when this arrives.
    const Answer next = io_.Run(fetch(transport, request(c.method, "http", "127.0.0.1", port(), "/echo")));
    if (c.retried) {
      EXPECT_EQ(next.status, 200) << next.error;
      EXPECT_NE(echoOf(next)["peer"], echoOf(first)["peer"]);
    } else {
      EXPECT_EQ(next.status, 0);
      EXPECT_NE(next.error.find("upstream closed the connection"), std::string::npos) << next.error;
    }
  }
}

TEST_F(Http1Test, StreamsBodiesBothWays) {
  PooledTransport transport(io_.executor());
  // 3 << 20 = 3145728 bytes, sent in 10000-byte reads. It goes out once with its size declared and
  // once with length -1, which is sent chunked.
  const std::string upload = Pattern(3 << 20);
  for (const std::int64_t length : {static_cast<std::int64_t>(upload.size()), std::int64_t{-1}}) {
    SCOPED_TRACE(length);
    StringBody body(upload, 10000);
    body.trailers().Add("X-Sum", "42");
    auto req = request("POST", "http", "127.0.0.1", port(), "/echo");
    req.body = &body;
    req.content_length = length;
    const Answer a = io_.Run(fetch(transport, req));
    ASSERT_EQ(a.status, 200) << a.error;
    const json echo = echoOf(a);
    EXPECT_EQ(echo["body_len"], upload.size());
    EXPECT_EQ(echo["body_sha256"], Sha256(upload));
    // Trailers travel only with chunked framing.
    EXPECT_EQ(echo["trailers"].size(), length < 0 ? 1u : 0u);
  }
  // /download/N declares its length and /chunked/N does not; both must deliver exactly N pattern
  // bytes.
  for (const std::string path : {"/download/5000000", "/chunked/3000000"}) {
    SCOPED_TRACE(path);
    const Answer a = io_.Run(fetch(transport, request("GET", "http", "127.0.0.1", port(), path)));
    ASSERT_EQ(a.body_error, "");
    // Reads N from the path's last segment: "/chunked/3000000" gives 3000000.
    const std::size_t n = std::stoul(path.substr(path.rfind('/') + 1));
    EXPECT_EQ(a.length, path.starts_with("/download") ? static_cast<std::int64_t>(n) : -1);
    EXPECT_EQ(a.body.size(), n);
    EXPECT_EQ(Sha256(a.body), Sha256(Pattern(n)));
  }
  const Answer trailers = io_.Run(fetch(transport, request("GET", "http", "127.0.0.1", port(), "/trailers")));
  EXPECT_EQ(trailers.body, "hello");
  EXPECT_EQ(trailers.trailers.Get("X-Checksum").value_or(""), "abc123");
}

// The status line arrives intact and then the body breaks. The failure must surface as a body
// error, and the broken connection must not be pooled.
TEST_F(Http1Test, UpstreamFailingMidBodyIsAnErrorNeverAnEnd) {
  PooledTransport transport(io_.executor());
  for (const std::string path : {"/reset", "/truncate"}) {
    SCOPED_TRACE(path);
    const Answer a = io_.Run(fetch(transport, request("GET", "http", "127.0.0.1", port(), path)));
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body_error, "");
  }
  EXPECT_EQ(transport.IdleConnections(), 0u);
}

// A HEAD answer declares a length yet has no body to read. Because nothing is left unread, the
// connection goes back to the pool.
TEST_F(Http1Test, HeadAnswerHasNoBodyAndKeepsTheConnection) {
  PooledTransport transport(io_.executor());
  const Answer head = io_.Run(fetch(transport, request("HEAD", "http", "127.0.0.1", port(), "/echo")));
  EXPECT_EQ(head.status, 200);
  EXPECT_GT(head.length, 0);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.body_error, "");
  EXPECT_EQ(transport.IdleConnections(), 1u);
}

// Names from both the head and the trailers come back canonical, for example "Etag" and
// "Content-Md5". Header names come first, then the trailer "X-Sum".
TEST_F(Http1Test, AnswerFieldNamesArriveInCanonicalForm) {
  PooledTransport transport(io_.executor());
  const Answer a = io_.Run(fetch(transport, request("GET", "http", "127.0.0.1", port(), "/names")));
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.body, "ok");
  std::vector<std::string> names;
  for (const auto& f : a.headers) names.push_back(f.name);
  for (const auto& f : a.trailers) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Www-Authenticate", "Etag", "X-Odd-Name",
                                             "Transfer-Encoding", "Content-Md5", "X-Sum"}));
}

// A 101 answer hands over the raw connection as `upgraded`. Bytes the upstream sent along with the
// head must be readable from it, not lost in the parser's buffer.
TEST_F(Http1Test, UpgradeHandsOverTheConnectionWithBytesReadAhead) {
  PooledTransport transport(io_.executor());
  auto exchange = [&]() -> asio::awaitable<std::string> {
    auto req = request("GET", "http", "127.0.0.1", port(), "/ws");
    req.headers.Add("Connection", "Upgrade");
    req.headers.Add("Upgrade", "websocket");
    req.headers.AddRaw("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    req.headers.AddRaw("Sec-WebSocket-Version", "13");
    auto r = co_await transport.RoundTrip(req);
    if (!r) co_return "error: " + r.error().message();
    if (r->status != 101 || !r->upgraded) co_return "no upgrade";
    std::string got;
    std::vector<char> buffer(4096);
    // The hello frame came in the same write as the head.
    auto n = co_await r->upgraded->ReadSome(buffer);
    if (!n || *n < 2) co_return "no hello frame";
    // Skips the 2-byte header of the short unmasked frame the upstream sends.
    got.append(buffer.data() + 2, *n - 2);
    // 0x81 is a final text frame. 0x82 sets the mask bit with payload length 2, and with an
    // all-zero mask the payload "hi" goes out unchanged.
    const char frame[] = {'\x81', '\x82', 0, 0, 0, 0, 'h', 'i'};  // masked "hi", zero mask
    co_await r->upgraded->WriteAll(std::span<const char>(frame, sizeof(frame)));
    n = co_await r->upgraded->ReadSome(buffer);
    if (!n || *n < 2) co_return "no echo";
    got += "|" + std::string(buffer.data() + 2, *n - 2);
    co_return got;
  };
  const std::string got = io_.Run(exchange());
  ASSERT_NE(got.find('|'), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find('|')), "|hi");
  // The hello payload must contain "Sec-WebSocket-Key".
  EXPECT_NE(got.find("Sec-WebSocket-Key"), std::string::npos) << got;
}

// Each case fails before any answer: nothing listens on the FreePort port, "localhost" is given as
// the scheme, and the host is empty. Only the start of each error text is fixed.
TEST_F(Http1Test, ErrorsBeforeAnyAnswer) {
  PooledTransport transport(io_.executor());
  const int closed_port = kestle::testing::FreePort();
  struct Case {
    http::UpstreamRequest req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {request("GET", "http", "127.0.0.1", closed_port, "/"),
       "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: "},
      {request("GET", "localhost", "", 0, "/"), "unsupported protocol scheme \"localhost\""},
      {request("GET", "http", "", 0, "/"), "http: no Host in request URL"},
  };
  for (const auto& c : cases) {
    const Answer a = io_.Run(fetch(transport, c.req));
    EXPECT_TRUE(a.error.starts_with(c.want)) << a.error;
  }
}

// The `||` cancels the /hang request when the 300ms timer wins. Because `fetch` turned off
// throw-on-cancel, the cancellation comes back as an error in the Answer rather than an exception.
TEST_F(Http1Test, CancellationEndsTheWaitAndClosesTheUpstreamConnection) {
  PooledTransport transport(io_.executor());
  auto cancelled = [&]() -> asio::awaitable<Answer> {
    using namespace asio::experimental::awaitable_operators;
    Answer got;
    auto wait = [&]() -> asio::awaitable<void> {
      got = co_await fetch(transport, request("GET", "http", "127.0.0.1", port(), "/hang"));
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await (wait() || timer.async_wait(asio::use_awaitable));
    co_return got;
  };
  const Answer a = io_.Run(cancelled());
  EXPECT_NE(a.error, "");
  EXPECT_TRUE(up_->process().WaitForStdout("HANG-ENDED")) << "the upstream must see the connection go";
}

// /early answers 413 while the endless request body is still being sent. Equal started and
// finished counts show that the pending body read was cancelled and completed before RoundTrip
// returned. The connection is not pooled, because the request body never ended.
TEST_F(Http1Test, AnswerBeforeTheWholeBodyStopsSendingIt) {
  PooledTransport transport(io_.executor());
  EndlessBody body;
  auto req = request("POST", "http", "127.0.0.1", port(), "/early");
  req.body = &body;
  req.content_length = -1;
  const Answer a = io_.Run(fetch(transport, req));
  EXPECT_EQ(a.status, 413) << a.error;
  EXPECT_EQ(a.body_error, "");
  // The body writer was stopped and joined before the body reported its end.
  EXPECT_EQ(body.started, body.finished);
  EXPECT_EQ(transport.IdleConnections(), 0u);
}

// The body fails after 50000 of its 100000 bytes, read 4096 at a time. With the length declared
// and with chunked framing alike, RoundTrip itself fails with status 0 and an error naming the
// client body.
TEST_F(Http1Test, FailingRequestBodyNeverReachesTheUpstreamAsWhole) {
  PooledTransport transport(io_.executor());
  for (const std::int64_t length : {std::int64_t{100000}, std::int64_t{-1}}) {
    SCOPED_TRACE(length);
    StringBody body(Pattern(100000), 4096, 50000);
    auto req = request("POST", "http", "127.0.0.1", port(), "/echo");
    req.body = &body;
    req.content_length = length;
    const Answer a = io_.Run(fetch(transport, req));
    EXPECT_EQ(a.status, 0);
    EXPECT_NE(a.error.find("read request body: client body failed"), std::string::npos) << a.error;
  }
}

// Two separate CAs, each with a "localhost" pair. Only `certs_`'s ca.pem is ever made the trust
// store.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(kestle::testing::MakeCertPair(certs_.path(), "localhost", certs_.path()));
    ASSERT_TRUE(kestle::testing::MakeCertPair(other_.path(), "localhost", other_.path()));
  }
  // Paths of the pair that MakeCertPair wrote into the directory.
  std::string cert(const TempDir& d) const { return d / "localhost.pem"; }
  std::string key(const TempDir& d) const { return d / "localhost-key.pem"; }

  IoThreads io_;
  TempDir certs_;  // the trusted CA and its pair
  TempDir other_;  // a CA nobody trusts and its pair
};

TEST_F(TlsTest, VerifiesTheUpstreamAgainstTheTrustStore) {
  KESTLE_REQUIRE_PYTHON();
  EnvVar trust("SSL_CERT_FILE", certs_ / "ca.pem");
  PyUpstream trusted(cert(certs_), key(certs_));
  PyUpstream untrusted(cert(other_), key(other_));
  ASSERT_TRUE(trusted.ok() && untrusted.ok());
  PooledTransport transport(io_.executor());
  const Answer ok = io_.Run(fetch(transport, request("GET", "https", "localhost", trusted.port(), "/echo")));
  EXPECT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(transport.IdleConnections("https://localhost:" + std::to_string(trusted.port())), 1u);
  const Answer again = io_.Run(fetch(transport, request("GET", "https", "localhost", trusted.port(), "/echo")));
  ASSERT_EQ(again.status, 200) << again.error;
  EXPECT_EQ(echoOf(ok)["peer"], echoOf(again)["peer"]) << "the TLS connection is reused";
  struct Case {
    std::string name;
    std::string host;
    int port;
  };
  for (const Case& c : {Case{"unknown issuer", "localhost", untrusted.port()},
                        Case{"name not in certificate", "127.0.0.1", trusted.port()}}) {
    SCOPED_TRACE(c.name);
    const Answer bad = io_.Run(fetch(transport, request("GET", "https", c.host, c.port, "/echo")));
    EXPECT_EQ(bad.status, 0);
    EXPECT_NE(bad.error.find("certificate verify failed"), std::string::npos) << bad.error;
  }
}

TEST_F(TlsTest, SpeaksHttp2WhenTheUpstreamOffersIt) {
  KESTLE_REQUIRE_TOOL("nghttpd");
  EnvVar trust("SSL_CERT_FILE", certs_ / "ca.pem");
  TempDir docroot;
  kestle::testing::WriteFile(docroot / "file", Pattern(300000));
  Nghttpd upstream(docroot.path(), {}, cert(certs_), key(certs_));
  ASSERT_TRUE(upstream.ok());
  PooledTransport transport(io_.executor());
  auto many = [&]() -> asio::awaitable<std::vector<Answer>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<Answer> answers(4);
    auto one = [&](int i) -> asio::awaitable<void> {
      answers[i] = co_await fetch(transport, request("GET", "https", "localhost", upstream.port(), "/file"));
    };
    co_await one(0);
    co_await (one(1) && one(2) && one(3));
    co_return answers;
  };
  for (const Answer& a : io_.Run(many())) {
    EXPECT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(Sha256(a.body), Sha256(Pattern(300000)));
  }
  EXPECT_EQ(transport.H2Connections("https://localhost:" + std::to_string(upstream.port())), 1u);
  EXPECT_EQ(transport.IdleConnections(), 0u);
}

// Writes a 1 MiB pattern file "big" for nghttpd to serve in cleartext HTTP/2.
class H2cTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTLE_REQUIRE_TOOL("nghttpd");
    kestle::testing::WriteFile(docroot_ / "big", Pattern(1 << 20));
  }
  IoThreads io_;
  TempDir docroot_;
};

// Six concurrent requests for the 1 MiB file must be multiplexed on a single connection.
TEST_F(H2cTest, MultiplexesRequestsOverOneConnection) {
  Nghttpd upstream(docroot_.path());
  ASSERT_TRUE(upstream.ok());
  H2cTransport transport(io_.executor());
  auto many = [&]() -> asio::awaitable<std::vector<Answer>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<Answer> answers(6);
    auto one = [&](int i) -> asio::awaitable<void> {
      answers[i] = co_await fetch(transport, request("GET", "http", "127.0.0.1", upstream.port(), "/big"));
    };
    co_await (one(0) && one(1) && one(2) && one(3) && one(4) && one(5));
    co_return answers;
  };
  for (const Answer& a : io_.Run(many())) {
    EXPECT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.length, 1 << 20);
    EXPECT_EQ(Sha256(a.body), Sha256(Pattern(1 << 20)));
  }
  EXPECT_EQ(transport.Connections("127.0.0.1:" + std::to_string(upstream.port())), 1u);
}

// With --echo-upload, nghttpd sends the request body back. The 3 MiB upload goes in 30000-byte
// reads, with its length declared and unknown.
TEST_F(H2cTest, StreamsTheRequestBody) {
  Nghttpd upstream(docroot_.path(), {"--echo-upload"});
  ASSERT_TRUE(upstream.ok());
  H2cTransport transport(io_.executor());
  const std::string upload = Pattern(3 << 20);
  for (const std::int64_t length : {static_cast<std::int64_t>(upload.size()), std::int64_t{-1}}) {
    SCOPED_TRACE(length);
    StringBody body(upload, 30000);
    auto req = request("POST", "http", "127.0.0.1", upstream.port(), "/big");
    req.body = &body;
    req.content_length = length;
    const Answer a = io_.Run(fetch(transport, req));
    EXPECT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.body.size(), upload.size());
    EXPECT_EQ(Sha256(a.body), Sha256(upload));
  }
}

// Three streams each read at most 1000 bytes and are then closed. The final fetch must receive all
// 1 << 20 = 1048576 bytes, sixteen times the 65535-byte connection window, on the same single
// connection.
TEST_F(H2cTest, StreamsGivenUpReturnTheirWindowToTheConnection) {
  Nghttpd upstream(docroot_.path());
  ASSERT_TRUE(upstream.ok());
  // Windows of the protocol's minimum: bytes of abandoned streams that were
  // never handed back would stall the connection at once.
  H2Connection::Settings small;
  small.stream_window = 65535;
  small.connection_window = 65535;
  H2cTransport transport(io_.executor(), small);
  auto run = [&]() -> asio::awaitable<std::string> {
    for (int i = 0; i < 3; ++i) {
      auto req = request("GET", "http", "127.0.0.1", upstream.port(), "/big");
      auto r = co_await transport.RoundTrip(req);
      if (!r) co_return r.error().message();
      std::vector<char> some(1000);
      // The results of Read and Close are not checked; only the final whole fetch decides the
      // test.
      co_await r->body->Read(some);
      co_await r->body->Close();
    }
    const Answer whole = co_await fetch(transport, request("GET", "http", "127.0.0.1", upstream.port(), "/big"));
    co_return whole.body == Pattern(1 << 20) ? "whole" : whole.error + whole.body_error;
  };
  EXPECT_EQ(io_.Run(run()), "whole");
  EXPECT_EQ(transport.Connections("127.0.0.1:" + std::to_string(upstream.port())), 1u);
}

// After the idle timeout the connection is dropped, and a later request dials a new one and still
// succeeds.
TEST_F(H2cTest, ClosesConnectionsAfterTheirIdleTime) {
  Nghttpd upstream(docroot_.path());
  ASSERT_TRUE(upstream.ok());
  H2Connection::Settings settings;
  settings.idle_timeout = 200ms;
  H2cTransport transport(io_.executor(), settings);
  const std::string key = "127.0.0.1:" + std::to_string(upstream.port());
  EXPECT_EQ(io_.Run(fetch(transport, request("GET", "http", "127.0.0.1", upstream.port(), "/big"))).status, 200);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (transport.Connections(key) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(transport.Connections(key), 0u);
  EXPECT_EQ(io_.Run(fetch(transport, request("GET", "http", "127.0.0.1", upstream.port(), "/big"))).status, 200);
}

// An Upgrade request is refused by the HTTP/2 transport. The ftp case names the closed port too,
// yet must fail on its scheme, not on dialing.
TEST_F(H2cTest, ErrorsBeforeAnyAnswer) {
  H2cTransport transport(io_.executor());
  const int closed_port = kestle::testing::FreePort();
  struct Case {
    http::UpstreamRequest req;
    std::string want;
  };
  Nghttpd upstream(docroot_.path());
  ASSERT_TRUE(upstream.ok());
  auto upgrade = request("GET", "http", "127.0.0.1", upstream.port(), "/big");
  upgrade.headers.Add("Connection", "Upgrade");
  upgrade.headers.Add("Upgrade", "websocket");
  const std::vector<Case> cases = {
      {upgrade, "http2: invalid Upgrade request header: [\"websocket\"]"},
      {request("GET", "http", "127.0.0.1", closed_port, "/"),
       "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: "},
      {request("GET", "ftp", "127.0.0.1", closed_port, "/"), "http2: unsupported scheme"},
  };
  for (const auto& c : cases) {
    const Answer a = io_.Run(fetch(transport, c.req));
    EXPECT_TRUE(a.error.starts_with(c.want)) << a.error;
  }
}

}  // namespace
}  // namespace kestle::net::client
