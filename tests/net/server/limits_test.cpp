// The server's bounds against clients that hold it: handshake, head and idle
// deadlines (shortened here) end the connection, requests in flight keep
// none, and unfinished request heads together stay within their budget.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/server/fixture.hpp"
#include "net/server/watchdog.hpp"
#include "support/process.hpp"

namespace kestle::testing {
namespace {

using namespace std::chrono_literals;

// A blocking client socket whose reads give up after `patience`.
class RawClient {
 public:
  RawClient(int port, std::chrono::milliseconds patience = 10s) : socket_(ioc_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    const timeval limit{static_cast<time_t>(patience.count() / 1000),
                        static_cast<suseconds_t>((patience.count() % 1000) * 1000)};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything read until the server closes ("closed") or the patience runs out ("open").
  std::pair<std::string, std::string> ReadToEnd() {
    std::string got;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
      if (n > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      return {got, n == 0 || errno == ECONNRESET ? "closed" : "open"};
    }
  }
  void Close() { socket_.close(); }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
};

net::server::Limits shortLimits() {
  net::server::Limits limits;
  limits.handshake = 300ms;
  limits.request_head = 600ms;
  limits.idle = 400ms;
  return limits;
}

class ServerLimits : public ::testing::Test {
 protected:
  Certs certs_;
  TestHandler handler_;
  Pool pool_;
};

// Re-arming leaves a timer that already fires early enough alone: the action
// must still run at the last armed deadline, never at an earlier arm's, and
// never after a disarm.
TEST(Watchdog, FiresOnceAtTheLastArmedDeadline) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> arms;  // in order, at once; 0 disarms
    std::optional<std::chrono::milliseconds> fires_after;
  };
  const Case cases[] = {
      {"shorter deadline after a longer one", {300ms, 50ms}, 50ms},
      {"longer deadline after a shorter one", {50ms, 300ms}, 300ms},
      {"disarmed", {50ms, 0ms}, std::nullopt},
      {"armed again after a disarm", {50ms, 0ms, 150ms}, 150ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto watchdog = std::make_unique<net::server::Watchdog>(ioc.get_executor());
    int fired = 0;
    Clock::time_point fired_at;
    const auto start = Clock::now();
    for (const auto arm : c.arms) {
      if (arm == 0ms) {
        watchdog->Disarm();
      } else {
        watchdog->Arm(arm, [&] {
          ++fired;
          fired_at = Clock::now();
        });
      }
    }
    asio::steady_timer end(ioc, 600ms);
    end.async_wait([&](const boost::system::error_code&) { watchdog.reset(); });
    ioc.run();
    if (c.fires_after) {
      EXPECT_EQ(fired, 1);
      EXPECT_GE(fired_at - start, *c.fires_after);
    } else {
      EXPECT_EQ(fired, 0);
    }
  }
}

TEST_F(ServerLimits, DeadlinesCloseConnectionsThatHoldTheServer) {
  auto tls = StartTestServer(pool_, handler_, &certs_, shortLimits());
  auto plain = StartTestServer(pool_, handler_, nullptr, shortLimits());
  struct Case {
    const char* name;
    bool tls;
    std::string send;
    std::string answer;  // expected in what the client reads before the close
  };
  const Case cases[] = {
      {"TLS client silent after connecting", true, "", ""},
      {"plain client silent after connecting", false, "", ""},
      {"head never finished", false, "GET /hello HTTP/1.1\r\nHost: a\r\n", ""},
      {"idle after an answered request", false, "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n", "hello\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client((c.tls ? tls : plain)->LocalEndpoint().port());
    if (!c.send.empty()) client.Send(c.send);
    const auto [got, state] = client.ReadToEnd();
    EXPECT_EQ(state, "closed");
    if (c.answer.empty()) {
      EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got;
    } else {
      EXPECT_NE(got.find(c.answer), std::string::npos) << got;
    }
  }
  EXPECT_TRUE(Eventually([&] { return tls->ConnectionCount() == 0 && plain->ConnectionCount() == 0; }));
  tls->Close();
  plain->Close();
}

// An HTTP/1.1 connection idle past `park` gives back its coroutines and
// buffers, and its next request is served as before (with the client's
// address); parked, it still ends at its idle deadline or with the server.
TEST_F(ServerLimits, ParkedConnectionsServeTheirNextRequestAndStillClose) {
  KESTLE_REQUIRE_TOOL("curl");
  auto limits = shortLimits();
  limits.park = 20ms;
  limits.idle = 800ms;
  auto tls = StartTestServer(pool_, handler_, &certs_, limits);
  auto plain = StartTestServer(pool_, handler_, nullptr, limits);

  // Two requests 250 ms apart on one TLS connection: parked in between.
  const int tls_port = tls->LocalEndpoint().port();
  const auto r = RunCommand(
      fmt::format("{} --http1.1 --rate 4/s -D - -o /dev/null -w '%{{num_connects}}\\n' https://app.test.local:{}/hello "
                  "https://app.test.local:{}/echo",
                  CurlBase(certs_, tls_port), tls_port, tls_port));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\r\n\r\n1\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\n\r\n0\n")) << r.out;
  EXPECT_NE(r.out.find("X-Remote: 127.0.0.1:"), std::string::npos) << r.out;

  const int port = plain->LocalEndpoint().port();
  {
    // Each read gives up after 300 ms, well after the connection parked.
    RawClient client(port, 300ms);
    for (int i = 0; i < 2; ++i) {
      client.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
      const auto [got, state] = client.ReadToEnd();
      EXPECT_EQ(state, "open");
      EXPECT_NE(got.find("hello\n"), std::string::npos) << got;
    }
    std::string state = "open";
    for (int i = 0; i < 10 && state == "open"; ++i) state = client.ReadToEnd().second;
    EXPECT_EQ(state, "closed");
  }
  RawClient parked(port, 300ms);
  parked.Send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(parked.ReadToEnd().second, "open");
  plain->Close();
  EXPECT_EQ(parked.ReadToEnd().second, "closed");
  EXPECT_TRUE(Eventually([&] { return tls->ConnectionCount() == 0 && plain->ConnectionCount() == 0; }));
  tls->Close();
}

TEST_F(ServerLimits, RequestInFlightKeepsNoDeadline) {
  auto plain = StartTestServer(pool_, handler_, nullptr, shortLimits());
  // Patience well past the idle and head deadlines: the connection must
  // still be open when it runs out.
  RawClient client(plain->LocalEndpoint().port(), 1500ms);
  client.Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return handler_.waiting.load() == 1; }));
  EXPECT_EQ(client.ReadToEnd().second, "open");
  plain->Close();
}

TEST_F(ServerLimits, UnfinishedHeadsShareABudgetBeyondWhichTheyGet431) {
  auto limits = shortLimits();
  limits.request_head = 20s;
  limits.head_budget = 64 * 1024;
  auto plain = StartTestServer(pool_, handler_, nullptr, limits);
  const int port = plain->LocalEndpoint().port();
  const std::string big_head = "GET /hello HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(40 * 1024, 'a');

  RawClient holder(port);
  holder.Send(big_head);
  ASSERT_TRUE(Eventually([&] { return plain->headBudget().Used() > 0; }));

  RawClient refused(port);
  refused.Send(big_head);
  const auto [got, state] = refused.ReadToEnd();
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 431") << got;
  EXPECT_EQ(state, "closed");

  // Budget given back by a closed connection serves the next large head.
  holder.Close();
  ASSERT_TRUE(Eventually([&] { return plain->headBudget().Used() == 0; }));
  RawClient served(port);
  served.Send(big_head + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(served.ReadToEnd().first.find("hello\n"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return plain->headBudget().Used() == 0; }));
  plain->Close();
}

TEST_F(ServerLimits, IdleHttp2ConnectionEndsWithGoaway) {
  KESTLE_REQUIRE_TOOL("/usr/bin/python3");
  auto tls = StartTestServer(pool_, handler_, &certs_, shortLimits());
  const auto r = RunCommand(fmt::format("/usr/bin/python3 {}/tests/net/server/h2_abuse.py {} idle", KESTLE_SOURCE_DIR,
                                        tls->LocalEndpoint().port()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stream 1 200\ngoaway 0\n");
  EXPECT_TRUE(Eventually([&] { return tls->ConnectionCount() == 0; }));
  tls->Close();
}

TEST_F(ServerLimits, AcceptFailuresAtTheDescriptorLimitAreReportedAtTheStartAndEndOfTheBurst) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime needs descriptors of its own to check memory (UBSan's
  // type checks open a pipe), so at the limit it reports faults that are not there.
  GTEST_SKIP() << "runs out of descriptors, which the sanitizer runtime needs itself";
#endif
  auto server = net::server::Server::Listen(pool_.contexts(), {asio::ip::make_address("127.0.0.1"), 0}, handler_);
  ASSERT_TRUE(server.has_value());
  std::mutex mu;
  std::vector<std::string> notices;
  (*server)->Serve({}, [&](std::string_view notice) {
    std::lock_guard lock(mu);
    notices.emplace_back(notice);
  });
  const auto noticesSeen = [&] {
    std::lock_guard lock(mu);
    return notices;
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  {
    // Every descriptor below the lowest free one is in use: with the limit
    // one above it, the client's socket takes the last and the server
    // cannot accept.
    const int lowest_free = ::fcntl(0, F_DUPFD, 0);
    ::close(lowest_free);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((*server)->LocalEndpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = waiting >= 0 && ::connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const bool failed = connected && Eventually([&] { return !noticesSeen().empty(); });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(Eventually([&] { return noticesSeen().size() == 2; }));
    const std::string request = "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(waiting, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    const timeval limit{10, 0};
    ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string got;
    char buffer[1024];
    for (ssize_t n; (n = ::recv(waiting, buffer, sizeof buffer, 0)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    ::close(waiting);
    EXPECT_NE(got.find("hello\n"), std::string::npos) << got;
  }
  const auto seen = noticesSeen();
  EXPECT_TRUE(seen[0].starts_with("accept failed: ")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("accepting again after ")) << seen[1];
  (*server)->Close();
}

}  // namespace
}  // namespace kestle::testing
