// The SNI router in process, in front of recording servers that stand for
// the local HTTPS server and the passthrough endpoints: the decision order,
// bytes passed on intact, the joined pair closing, the start-up listing and
// the passthrough targets.
#include "server/sni_router.hpp"

#include <future>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/raw_tcp_support.hpp"
#include "support/console_capture.hpp"
#include "support/process.hpp"

namespace kestle::server {
namespace {

using testing::BuildClientHello;
using testing::RawClient;
using testing::RecordingServer;
using testing::ServerNameData;
using tcp = asio::ip::tcp;

// A crafted ClientHello whose only extension is server_name (type 0) naming `name`; every other
// field keeps HelloSpec's default.
std::string helloFor(const std::string& name) { return BuildClientHello({.extensions = {{0, ServerNameData(name)}}}); }

// The calling thread blocks on the future, so `ioc` must be run by other threads, as a Runner's
// are; the 30-second wait only records a failure.
template <class T>
T runOn(asio::io_context& ioc, asio::awaitable<T> task) {
  auto result = asio::co_spawn(ioc, std::move(task), asio::use_future);
  EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return result.get();
}

class SniRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(local_.ok() && pass_.ok() && other_.ok());
    const std::string pass = fmt::format("127.0.0.1:{}", pass_.port());
    const std::string other = fmt::format("127.0.0.1:{}", other_.port());
    // Order matters: "b.shop.test" comes after "shop.test", so the broader rule matches first;
    // "u.test" has no port and so cannot be resolved; "traefik" and the empty target take the
    // getter's address; "name.test" names a host that must be looked up.
    const std::vector<model::PassthroughDomain> domains = {
        {"shop.test", pass},
        {"b.shop.test", other},
        {"u.test", "10.0.0.5"},
        {"v.u.test", other},
        {"t.test", "traefik"},
        {"e.test", ""},
        {"name.test", fmt::format("localhost:{}", pass_.port())},
    };
    router_.Port = testing::FreePort();
    router_.BaseDomain = "dev.test";
    router_.LocalTarget =
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(local_.port()));
    // The router's threads call this getter while the test thread changes the address through
    // setTraefik, hence the lock.
    router_.ForwardTargets = buildSNITargets(domains, [this] {
      std::lock_guard lock(mu_);
      return traefik_;
    });
    // Only "app.shop.test" has a local HTTP route, which must win over the passthrough rule that
    // also matches it.
    router_.HasLocalRoute = [](std::string_view name) { return name == "app.shop.test"; };
    listing_ = testing::CaptureConsoleLines([this] {
      auto started = router_.Start(pool_.context(), stop_);
      ASSERT_TRUE(started.has_value()) << started.error().message();
    });
    // The rules as the router prints them, in configuration order.
    labels_ = {"*.shop.test -> " + pass,
               "*.b.shop.test -> " + other,
               "*.u.test -> 10.0.0.5",
               "*.v.u.test -> " + other,
               "*.t.test -> traefik",
               "*.e.test -> ",
               "*.name.test -> localhost:" + std::to_string(pass_.port())};
  }
  void TearDown() override {
    // The stop signal fires before the pool's threads end, and both happen before the servers and
    // the router are destroyed.
    stop_.Fire();
    pool_.Stop();
  }

  void setTraefik(std::string ip, int port) {
    std::lock_guard lock(mu_);
    traefik_ = {std::move(ip), port};
  }

  // Sends `bytes` (in pieces, each read before the next goes) and returns
  // which server answered, after checking that it received them intact.
  std::string route(const std::vector<std::string>& pieces) {
    std::string bytes;
    for (const auto& p : pieces) bytes += p;
    // Connection counts from before the send are the indexes that the router's new connection will
    // get on whichever server it reaches.
    const std::size_t before[] = {local_.Connections(), pass_.Connections(), other_.Connections()};
    RawClient client(router_.Port);
    EXPECT_TRUE(client.ok());
    for (const auto& piece : pieces) {
      EXPECT_TRUE(client.Send(piece));
      // With several pieces, each must be read by the router before the next one goes, so that
      // they reach it as separate reads.
      if (pieces.size() > 1) {
        EXPECT_TRUE(testing::WaitUntilRead(client.fd()));
      }
    }
    // A recording server writes its name once it has received something, so the first line tells
    // which server the router picked.
    const auto who = client.ReadLine();
    if (!who) return "<none>";
    RecordingServer* servers[] = {&local_, &pass_, &other_};
    for (std::size_t i = 0; i < 3; ++i) {
      // A server whose count is unchanged got no connection from this client.
      if (servers[i]->Connections() == before[i]) continue;
      EXPECT_EQ(servers[i]->Received(before[i], bytes.size()), bytes) << *who;
      client.Close();
      // The client going away closes the connection to the server.
      EXPECT_TRUE(servers[i]->PeerClosed(before[i]));
    }
    return *who;
  }

  // First, so that it goes last; TearDown stops its threads.
  testing::Runner pool_;
  StopSignal stop_;
  RecordingServer local_{"local"}, pass_{"pass"}, other_{"other"};
  SNIRouter router_;
  std::mutex mu_;
  // An empty address with port 0 counts as "not known yet" (see the last loop of
  // ResolvePassthroughTarget.Table).
  std::pair<std::string, int> traefik_{"", 0};
  std::vector<std::string> listing_;
  std::vector<std::string> labels_;
};

TEST_F(SniRouterTest, ListsItsRulesAtStart) {
  std::vector<std::string> expect = {fmt::format("INFO  SNI router listening on :{}", router_.Port)};
  // A header line, then each passthrough rule tagged as passthrough with a dynamic IP, then the
  // base domain's wildcard pointing at the local target.
  for (const auto& label : labels_) expect.push_back("INFO    " + label + " (passthrough, dynamic IP)");
  expect.push_back(fmt::format("INFO    *.dev.test -> 127.0.0.1:{} (local TLS)", local_.port()));
  EXPECT_EQ(listing_, expect);
}

TEST_F(SniRouterTest, DecidesByNameInOrder) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string server;
  };
  const std::vector<Case> cases = {
      {"the domain itself", helloFor("shop.test"), "pass"},
      {"a name below it", helloFor("x.shop.test"), "pass"},
      {"the first matching rule decides", helloFor("x.b.shop.test"), "pass"},
      {"only whole labels match", helloFor("xshop.test"), "local"},
      {"a local HTTP route wins", helloFor("app.shop.test"), "local"},
      {"an unresolvable first rule goes local, the next is not tried", helloFor("a.v.u.test"), "local"},
      {"Traefik not known yet", helloFor("x.t.test"), "local"},
      {"an empty target is Traefik too", helloFor("e.test"), "local"},
      {"a host name target is looked up", helloFor("name.test"), "pass"},
      {"no server name", BuildClientHello({}), "local"},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: shop.test\r\n\r\n", "local"},
  };
  for (const auto& c : cases) EXPECT_EQ(route({c.bytes}), c.server) << c.what;

  // With the Traefik address set, both the "traefik" and the empty target reach other_; an address
  // that is not an IP literal is not looked up and falls back to local.
  setTraefik("127.0.0.1", other_.port());
  EXPECT_EQ(route({helloFor("x.t.test")}), "other");
  EXPECT_EQ(route({helloFor("e.test")}), "other");
  setTraefik("not-an-ip", other_.port());
  EXPECT_EQ(route({helloFor("x.t.test")}), "local");
}

TEST_F(SniRouterTest, RoutesAClientHelloThatArrivesInPieces) {
  std::string protocols;
  while (protocols.size() < 1600) protocols += std::string("\x0e") + "protocol-12345";
  const std::string hello = testing::MemoryTlsClient("x.shop.test", protocols).FirstFlight();
  const std::size_t name_at = hello.find("x.shop.test");
  ASSERT_NE(name_at, std::string::npos);
  // Inside the record header, inside the name, inside the extensions after it.
  const std::size_t middle = (name_at + hello.size()) / 2;
  // The first cut is inside the 5-byte record header, the second ends two bytes into the name, the
  // third ends at `middle`.
  EXPECT_EQ(route({hello.substr(0, 3), hello.substr(3, name_at + 2 - 3),
                   hello.substr(name_at + 2, middle - name_at - 2), hello.substr(middle)}),
            "pass");
}

TEST_F(SniRouterTest, ATargetClosingClosesTheClient) {
  const std::size_t index = pass_.Connections();
  RawClient client(router_.Port);
  ASSERT_TRUE(client.Send(helloFor("shop.test")));
  ASSERT_EQ(client.ReadLine(), "pass");
  // Closing the target's side must make the router close the client too.
  pass_.CloseConnection(index);
  EXPECT_TRUE(client.PeerClosed());
}

// With no passthrough rules and a local target taken from a free port that nothing listens on, the
// dial fails; the client is closed and nothing is printed.
TEST(SniRouter, AnUnreachableEndpointClosesTheClientSilently) {
  StopSignal stop;
  SNIRouter router{.Port = testing::FreePort(),
                   .BaseDomain = "dev.test",
                   .LocalTarget = tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                static_cast<unsigned short>(testing::FreePort()))};
  testing::Runner pool;
  std::vector<std::string> lines;
  testing::CaptureConsoleLines([&] { ASSERT_TRUE(router.Start(pool.context(), stop).has_value()); });
  lines = testing::CaptureConsoleLines([&] {
    RawClient client(router.Port);
    ASSERT_TRUE(client.Send(helloFor("a.test")));
    EXPECT_TRUE(client.PeerClosed());
  });
  // gtest only builds the message when the expectation fails, that is when `lines` is not empty,
  // so front() is valid there.
  EXPECT_TRUE(lines.empty()) << lines.front();
  stop.Fire();
}

TEST(SniRouter, ATakenPortFailsTheStart) {
  StopSignal stop;
  testing::Runner pool;
  tcp::acceptor held(pool.context(), tcp::endpoint(tcp::v4(), 0));
  SNIRouter router{.Port = held.local_endpoint().port(), .BaseDomain = "dev.test"};
  auto started = router.Start(pool.context(), stop);
  ASSERT_FALSE(started.has_value());
  // The message shows the router binds the IPv4 wildcard address.
  EXPECT_EQ(started.error().message(),
            fmt::format("SNI router listen: listen tcp 0.0.0.0:{}: Address already in use", router.Port));
}

TEST(ResolvePassthroughTarget, Table) {
  testing::Runner pool;
  std::pair<std::string, int> traefik{"172.18.0.5", 443};
  const TraefikTargetGetter get = [&] { return traefik; };
  struct Case {
    std::string target;
    std::string endpoint;  // empty: none
  };
  // Only "host:port" with a decimal port from 1 to 65535 is accepted; "localhost" is looked up and
  // IPv6 needs brackets; "traefik" and the empty target take the getter's pair.
  const Case cases[] = {
      {"10.0.0.5:8443", "10.0.0.5:8443"},
      {"[::1]:8443", "[::1]:8443"},
      {"localhost:8443", "127.0.0.1:8443"},
      {"10.0.0.5", ""},
      {":8443", ""},
      {"10.0.0.5:0", ""},
      {"10.0.0.5:70000", ""},
      {"10.0.0.5:https", ""},
      {"10.0.0.5:+80", ""},
      {"::1:8443", ""},
      {"traefik", "172.18.0.5:443"},
      {"", "172.18.0.5:443"},
  };
  for (const auto& c : cases) {
    const auto got = runOn(pool.context(), resolvePassthroughTarget(c.target, get));
    std::ostringstream shown;
    // Printing into a stream gives "" for no endpoint, so one comparison covers both outcomes.
    if (got) shown << *got;
    EXPECT_EQ(shown.str(), c.endpoint) << c.target;
  }
  // An empty address, port 0 or an address that is not an IP literal all leave Traefik unknown.
  for (const auto& unknown : std::vector<std::pair<std::string, int>>{{"", 0}, {"172.18.0.5", 0}, {"x", 443}}) {
    traefik = unknown;
    EXPECT_FALSE(runOn(pool.context(), resolvePassthroughTarget("traefik", get))) << unknown.first;
  }
}

}  // namespace
}  // namespace kestle::server
