/*
 * Runs labelled containers on a real Engine and checks what DockerProvider::discoverRoutes builds
 * from three label dialects: its own kestle.* labels, Traefik labels and Caddy labels. The suite
 * checks which dialect claims a container, the HTTP and TCP routes each dialect yields, the order
 * of routes in a pass and the log lines for containers without an address or port. It also checks
 * how discoverTraefik caches the Traefik container's address across calls. The last test serves
 * fixed HTTP answers on a Unix socket so that one of the provider's container lists fails. Each
 * test lists containers by the kestle.test=1 label and matches them by name prefix, because names
 * carry a per-run suffix.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "engine_fixture.hpp"
#include "support/files.hpp"

namespace kestle::provider::docker::testing {
namespace {

// Creates a client for the Engine the fixture points at; a parse or create failure is recorded and
// the dereference still runs, so callers rely on the Engine being there.
std::shared_ptr<EngineClient> testClient() {
  auto endpoint = ParseDockerHost(EngineHost());
  EXPECT_TRUE(endpoint);
  auto client = EngineClient::Create(*endpoint);
  EXPECT_TRUE(client);
  return *client;
}

std::string tcpLine(const model::TcpRoute& r) {
  return fmt::format("{} -> {}:{} listen {} ({}, {})", r.Hostname, r.TargetHost, r.TargetPort, r.ListenPort, r.Source,
                     r.ContainerName);
}

TEST(DockerDiscovery, DialectsWithTheirPrecedence) {
  KESTLE_REQUIRE_ENGINE();
  Sandbox box;
  const LabelMap traefik_on{{"traefik.enable", "true"}};
  // std::map::insert keeps existing keys, so on a clash the base label wins; no case below has a
  // clash.
  auto with = [](LabelMap base, const LabelMap& more) {
    base.insert(more.begin(), more.end());
    return base;
  };
  // Started in parallel: each docker run takes a while.
  box.RunAsync("kt-own", {.labels = {{"kestle.host", "own.test, own2.test"},
                                     {"kestle.port", "80"},
                                     {"kestle.path", "/app"},
                                     {"kestle.strip", "true"}}});
  // Its own kestle.* labels claim this container: the expected results below hold only mix.test,
  // with no Traefik HTTP or TCP route and no Caddy route from it.
  box.RunAsync("kt-mix", {.labels = with(traefik_on, {{"kestle.host", "mix.test"},
                                                      {"kestle.port", "80"},
                                                      {"traefik.http.routers.mix.rule", "Host(`mix-t.test`)"},
                                                      {"traefik.tcp.routers.mix.rule", "HostSNI(`mix-db.test`)"},
                                                      {"traefik.tcp.routers.mix.entrypoints", "postgres"},
                                                      {"traefik.tcp.services.mix.loadbalancer.server.port", "5432"},
                                                      {"caddy", "mix-c.test"},
                                                      {"caddy.reverse_proxy", "{{upstreams 80}}"}})});
  // The expectations turn these labels into path /api with strip and h2c. The caddy label here
  // yields no route, because this container already gives a Traefik HTTP route.
  box.RunAsync("kt-tr",
               {.labels = with(traefik_on, {{"traefik.http.routers.t.rule", "Host(`t.test`) && PathPrefix(`/api`)"},
                                            {"traefik.http.services.t.loadbalancer.server.port", "80"},
                                            {"traefik.http.services.t.loadbalancer.server.scheme", "h2c"},
                                            {"traefik.http.middlewares.t.stripprefix.prefixes", "/api"},
                                            {"caddy", "t-c.test"}})});
  // No port label: the lowest TCP port it exposes, whatever the Engine's order.
  box.RunAsync("kt-re",
               {.labels = with(traefik_on, {{"traefik.http.routers.re.rule", "HostRegexp(`^re-.+\\.test$`)"}}),
                .extra = {"--expose", "9000", "--expose", "8500/udp", "--expose", "8080", "--expose", "7000/udp"}});
  // Its Traefik router is TCP only, and unlike kt-tr's caddy label, this one still yields the HTTP
  // route dbadmin.test.
  box.RunAsync("kt-db", {.labels = with(traefik_on, {{"traefik.tcp.routers.db.rule", "HostSNI(`db.test`)"},
                                                     {"traefik.tcp.routers.db.entrypoints", "postgres"},
                                                     {"traefik.tcp.services.db.loadbalancer.server.port", "5432"},
                                                     {"caddy", "dbadmin.test"},
                                                     {"caddy.reverse_proxy", "{{upstreams 80}}"}})});
  // The "web" entrypoint gives no TCP route and no "has no" message in the expectations below.
  box.RunAsync("kt-web", {.labels = with(traefik_on, {{"traefik.tcp.routers.w.rule", "HostSNI(`web.test`)"},
                                                      {"traefik.tcp.routers.w.entrypoints", "web"},
                                                      {"traefik.tcp.services.w.loadbalancer.server.port", "80"}})});
  // With entrypoint "redis", the expected route listens on 6379 while still targeting the labelled
  // 6380.
  box.RunAsync("kt-redis", {.labels = with(traefik_on, {{"traefik.tcp.routers.r.rule", "HostSNI(`r.test`)"},
                                                        {"traefik.tcp.routers.r.entrypoints", "redis"},
                                                        {"traefik.tcp.services.r.loadbalancer.server.port", "6380"}})});
  box.RunAsync("kt-caddy", {.labels = {{"caddy_0", "c0.test"},
                                       {"caddy_0.reverse_proxy", "{{upstreams 80}}"},
                                       {"caddy_1", "c1.test"},
                                       {"caddy_1.handle_path", "/x/*"},
                                       {"caddy_1.reverse_proxy", "{{upstreams https 80}}"}}});
  // Running the Traefik image, this container is expected to give no route to discoverRoutes; it
  // serves only as discoverTraefik's target.
  box.RunAsync("kt-proxy", {.labels = with(traefik_on, {{"traefik.http.routers.p.rule", "Host(`proxy.test`)"},
                                                        {"traefik.http.services.p.loadbalancer.server.port", "80"}}),
                            .image = kTraefikTestImage});
  // Waits for every RunAsync above; stopping here on any failure keeps later lookups from hitting
  // missing containers.
  box.FinishAsync();
  ASSERT_FALSE(HasFailure());

  // Container names carry a per-run suffix: look them up by prefix.
  const auto list = RunFor(testClient()->ListContainers({{"label", {"kestle.test=1"}}}));
  ASSERT_TRUE(list && *list);
  std::map<std::string, std::pair<std::string, std::string>> by_prefix;  // prefix -> name, address
  for (const auto& c : **list) {
    const std::string name = containerName(c);
    // The first dash at or after index 3 ends the prefix, skipping the one inside "kt-". For
    // example, "kt-caddy-1" gives find('-', 3) = 8 and prefix "kt-caddy". at() needs every listed
    // container to have an address on the sandbox network, which each one here does.
    by_prefix[name.substr(0, name.find('-', 3))] = {name, c.NetworkIPs.at(box.network())};
  }
  auto n = [&](const std::string& prefix) { return by_prefix.at(prefix).first; };
  auto ip = [&](const std::string& prefix) { return by_prefix.at(prefix).second; };

  // The network name given here picks which of a container's addresses becomes the target.
  DockerProvider provider(box.network());
  StdoutCapture log;
  // pass is empty if the discovery coroutine does not finish under RunFor.
  const auto pass = RunFor(provider.discoverRoutes(*testClient()));
  ASSERT_TRUE(pass);

  // These lines are in sorted order, not in the dialect order of pass->Routes that is checked
  // below. A leading "~" marks a regex host. 8080 is kt-re's lowest exposed TCP port, since its
  // UDP ports and 9000 lose.
  const std::vector<std::string> want_routes = {
      fmt::format("c0.test/ -> http://{}:80 (caddy, {})", ip("kt-caddy"), n("kt-caddy")),
      fmt::format("c1.test/x -> http://{}:80 strip (caddy, {})", ip("kt-caddy"), n("kt-caddy")),
      fmt::format("dbadmin.test/ -> http://{}:80 (caddy, {})", ip("kt-db"), n("kt-db")),
      fmt::format("mix.test/ -> http://{}:80 (docker, {})", ip("kt-mix"), n("kt-mix")),
      fmt::format("own.test/app -> http://{}:80 strip (docker, {})", ip("kt-own"), n("kt-own")),
      fmt::format("own2.test/app -> http://{}:80 strip (docker, {})", ip("kt-own"), n("kt-own")),
      fmt::format("t.test/api -> http://{}:80 strip h2c (traefik, {})", ip("kt-tr"), n("kt-tr")),
      fmt::format("~^re-.+\\.test$/ -> http://{}:8080 (traefik, {})", ip("kt-re"), n("kt-re")),
  };
  EXPECT_EQ(RouteLines(pass->Routes), want_routes);

  std::vector<std::string> tcp;
  for (const auto& r : pass->TcpRoutes) tcp.push_back(tcpLine(r));
  // Sorted because the order of TcpRoutes is not part of what is checked.
  std::sort(tcp.begin(), tcp.end());
  EXPECT_EQ(tcp, (std::vector<std::string>{
                     fmt::format("db.test -> {}:5432 listen 5432 (traefik, {})", ip("kt-db"), n("kt-db")),
                     fmt::format("r.test -> {}:6380 listen 6379 (traefik, {})", ip("kt-redis"), n("kt-redis")),
                 }));

  // Own-dialect routes first, then Traefik, then Caddy.
  std::vector<std::string> order;
  // Collapsing runs of equal Source also proves grouping: a dialect whose routes were split would
  // appear twice.
  for (const auto& r : pass->Routes) {
    if (order.empty() || order.back() != r.Source) order.push_back(r.Source);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"docker", "traefik", "caddy"}));

  // Both lines are checked after the pass. None of these containers, not even kt-web or kt-proxy,
  // may produce a "has no" warning.
  EXPECT_TRUE(log.WaitFor("Discovered 3 proxy + 2 traefik + 3 caddy route(s)"));
  EXPECT_EQ(log.Count("has no"), 0u) << log.Text();

  // The Traefik-image container gave no routes above; its address is the Traefik target.
  EXPECT_EQ(provider.GetTraefikTarget(), std::pair(std::string(), 0));
  ASSERT_TRUE(RunFor(provider.discoverTraefik(*testClient())));
  // The target is the Traefik container's address on the sandbox network, with port 443.
  EXPECT_EQ(provider.GetTraefikTarget(), std::pair(ip("kt-proxy"), 443));
  EXPECT_TRUE(log.WaitFor(fmt::format("Traefik container IP: {} (network '{}')", ip("kt-proxy"), box.network())));
  // The pass itself stores nothing.
  EXPECT_TRUE(provider.GetDockerRoutes().empty());
}

// Checks the messages for containers lacking an address on the network or any port, and that such
// containers give no route while one with an exposed port still does.
TEST(DockerDiscovery, ContainersWithoutAddressOrPort) {
  KESTLE_REQUIRE_ENGINE();
  Sandbox box;
  const LabelMap traefik_and_caddy{{"traefik.enable", "true"},
                                   {"traefik.http.routers.x.rule", "Host(`ignored.test`)"},
                                   {"traefik.http.services.x.loadbalancer.server.port", "80"},
                                   {"caddy", "ignored-c.test"}};
  LabelMap no_address = traefik_and_caddy;
  no_address.insert({{"kestle.host", "noaddr.test"}, {"kestle.port", "80"}});
  // Off the network but with full kestle.* labels: only the address message is expected. Its
  // Traefik and Caddy labels add nothing, because its own dialect claims it.
  box.RunAsync("kt-noaddr", {.labels = no_address, .on_network = false});
  box.RunAsync("kt-noport", {.labels = {{"kestle.host", "noport.test"}}});
  box.RunAsync("kt-exposed", {.labels = {{"kestle.host", "exposed.test"}}, .extra = {"--expose", "8080"}});
  // Lacks both address and port, yet only the address message is expected, since the address is
  // examined first.
  box.RunAsync("kt-neither", {.labels = {{"kestle.host", "neither.test"}}, .on_network = false});
  // A Traefik router with no service port and nothing exposed gives the port message under the
  // traefik dialect.
  box.RunAsync("kt-trnp",
               {.labels = {{"traefik.enable", "true"}, {"traefik.http.routers.y.rule", "Host(`tnp.test`)"}}});
  box.FinishAsync();
  ASSERT_FALSE(HasFailure());
  const auto list = RunFor(testClient()->ListContainers({{"label", {"kestle.test=1"}}}));
  ASSERT_TRUE(list && *list);
  std::map<std::string, std::string> names;
  for (const auto& c : **list) {
    const std::string name = containerName(c);
    names[name.substr(0, name.find('-', 3))] = name;
  }

  DockerProvider provider(box.network());
  StdoutCapture log;
  const auto pass = RunFor(provider.discoverRoutes(*testClient()));
  ASSERT_TRUE(pass);
  ASSERT_EQ(pass->Routes.size(), 1u);
  EXPECT_EQ(pass->Routes[0].Hostname, "exposed.test");
  // With no port label, the exposed 8080 becomes the target port.
  EXPECT_EQ(pass->Routes[0].Target, "http://" + box.Address(names.at("kt-exposed")) + ":8080");

  const std::string net = box.network();
  EXPECT_TRUE(log.WaitFor(fmt::format("Container {} (docker) has no IP on network '{}'", names.at("kt-noaddr"), net)));
  EXPECT_TRUE(log.WaitFor(fmt::format("Container {} (docker) has no port configured", names.at("kt-noport"))));
  EXPECT_TRUE(log.WaitFor(fmt::format("Container {} (docker) has no IP on network '{}'", names.at("kt-neither"), net)));
  EXPECT_TRUE(log.WaitFor(fmt::format("Container {} (traefik) has no port configured", names.at("kt-trnp"))));
  // The address is examined first, and a claimed container gets no other dialect.
  EXPECT_EQ(log.Count("has no"), 4u) << log.Text();
  // Each of the four messages is logged as an error.
  EXPECT_EQ(log.Count("ERROR"), 4u) << log.Text();
  // One route was found, yet this pass is expected to print no summary line.
  EXPECT_EQ(log.Count("Discovered"), 0u) << log.Text();
}

// Checks that discoverTraefik follows the one Traefik container on the network, logs only changes,
// keeps its cache when the Engine cannot be reached and clears it once that container is gone.
TEST(DockerDiscovery, TraefikAddressFollowsTheContainer) {
  KESTLE_REQUIRE_ENGINE();
  Sandbox box;
  // kt-tnone runs the Traefik image too, but off the network; it must never become the target,
  // even after kt-ton stops.
  box.RunAsync("kt-tnone", {.on_network = false, .image = kTraefikTestImage});
  box.RunAsync("kt-ton", {.image = kTraefikTestImage});
  box.FinishAsync();
  ASSERT_FALSE(HasFailure());
  std::string on;
  {
    const auto list = RunFor(testClient()->ListContainers({{"label", {"kestle.test=1"}}}));
    ASSERT_TRUE(list && *list);
    for (const auto& c : **list) {
      if (containerName(c).starts_with("kt-ton")) on = containerName(c);
    }
  }
  const std::string address = box.Address(on);
  const std::string found_line = fmt::format("Traefik container IP: {} (network '{}')", address, box.network());
  const std::string cleared_line = "Traefik container not found, clearing cached IP";

  DockerProvider provider(box.network());
  StdoutCapture log;
  auto client = testClient();
  ASSERT_TRUE(RunFor(provider.discoverTraefik(*client)));
  EXPECT_EQ(provider.GetTraefikTarget(), std::pair(address, 443));
  // Unchanged: no second line.
  ASSERT_TRUE(RunFor(provider.discoverTraefik(*client)));
  // The second call found the same address, so the found line appears once.
  EXPECT_EQ(log.Count(found_line), 1u) << log.Text();

  // An Engine that cannot be asked keeps the cached address, silently.
  auto unreachable = EngineClient::Create(*ParseDockerHost("unix:///nonexistent/kestle.sock"));
  ASSERT_TRUE(unreachable);
  // The call still succeeds, and neither the cached address nor the log changes.
  ASSERT_TRUE(RunFor(provider.discoverTraefik(**unreachable)));
  EXPECT_EQ(provider.GetTraefikTarget(), std::pair(address, 443));

  box.Stop(on);
  ASSERT_TRUE(RunFor(provider.discoverTraefik(*client)));
  // With kt-ton stopped, only the off-network kt-tnone is left, so the target clears to the empty
  // pair.
  EXPECT_EQ(provider.GetTraefikTarget(), std::pair(std::string(), 0));
  ASSERT_TRUE(RunFor(provider.discoverTraefik(*client)));
  // The second call after stopping finds nothing cached, so the cleared line appears only once.
  EXPECT_EQ(log.Count(cleared_line), 1u) << log.Text();
  EXPECT_EQ(log.Count(found_line), 1u) << log.Text();
}

// An Engine that fails some requests cannot be produced with a real one; this
// small stand-in answers the ping and each container list with canned
// answers, keyed by a piece of the query ("" for a request without one).
class CannedEngine {
 public:
  // path_ is built from dir_, which works because dir_ is declared, and so constructed, first. The
  // socket is bound and listening before the serving thread starts, so a client connecting right
  // after construction is queued.
  explicit CannedEngine(std::map<std::string, std::pair<int, std::string>> answers)
      : path_(dir_ / "engine.sock"), answers_(std::move(answers)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
    }
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown makes the accept blocked in serve fail, so serve returns and join can finish; joining
  // first would wait forever.
  ~CannedEngine() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string host() const { return "unix://" + path_; }

 private:
  // Handles one request per connection, in turn. It reads only up to the end of the headers,
  // ignores any body and closes after the answer.
  void serve() {
    for (;;) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // Skips a four-character method and its space, as in "GET ", up to the next space. For
      // example, "GET /_ping HTTP/1.1" gives target "/_ping".
      const std::string target = request.substr(4, request.find(' ', 4) - 4);
      const auto q = target.find('?');
      const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
      // A request that no key matches gets 404 with a JSON message.
      int status = 404;
      std::string body = R"({"message":"page not found"})";
      if (target == "/_ping") {
        status = 200;
        body = "OK";
      } else {
        for (const auto& [needle, answer] : answers_) {
          // Keys are tried in std::map's sorted order, and the first match wins. An empty key
          // matches only a request with no query; any other key matches by substring.
          if (needle.empty() ? query.empty() : query.find(needle) != std::string::npos) {
            std::tie(status, body) = answer;
            break;
          }
        }
      }
      // Content-Length and Connection: close let the client read exactly one answer per
      // connection. The reason phrase is never read, so "X" suffices.
      const std::string response = fmt::format(
          "HTTP/1.1 {} X\r\nApi-Version: 1.41\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n{}",
          status, body.size(), body);
      [[maybe_unused]] auto written = ::write(conn, response.data(), response.size());
      ::close(conn);
    }
  }

  kestle::testing::TempDir dir_;
  std::string path_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  // Set in the constructor; it stays -1 only if it is never assigned.
  int fd_ = -1;
  std::thread thread_;
};

// Checks that when one of the provider's container lists fails, the pass still returns what the
// earlier lists found, logs the failure and prints no summary.
TEST(DockerDiscovery, FailedListsEndThePassWithWhatWasFound) {
  // The filters as they appear URL-encoded in the query.
  const std::string own_filter = "kestle.host%22%3Atrue";
  const std::string traefik_filter = "traefik.enable%3Dtrue";
  const std::string own_list =
      R"j([{"Names":["/own"],"Image":"x","Labels":{"kestle.host":"own.test","kestle.port":"80"},)j"
      R"j("Ports":[],"NetworkSettings":{"Networks":{"net":{"IPAddress":"10.9.0.2"}}}}])j";
  const std::string traefik_list =
      R"j([{"Names":["/tr"],"Image":"x","Labels":{"traefik.enable":"true",)j"
      R"j("traefik.http.routers.a.rule":"Host(`t.test`)","traefik.http.services.a.loadbalancer.server.port":"81",)j"
      R"j("traefik.tcp.routers.d.rule":"HostSNI(`db.test`)","traefik.tcp.routers.d.entrypoints":"mysql",)j"
      R"j("traefik.tcp.services.d.loadbalancer.server.port":"3306"},)j"
      R"j("Ports":[],"NetworkSettings":{"Networks":{"net":{"IPAddress":"10.9.0.3"}}}}])j";
  const std::string boom = R"({"message":"boom"})";
  struct Case {
    const char* name;
    std::map<std::string, std::pair<int, std::string>> answers;
    std::vector<std::string> routes;
    std::size_t tcp_routes;
    std::string line;
  };
  // The cases follow the order in which the pass asks for the lists. The own-label list comes
  // first, then the Traefik list, then the unfiltered one. Each failure keeps what came before it,
  // including the mysql TCP route from the Traefik list.
  const Case cases[] = {
      {"own list fails",
       {{own_filter, {500, boom}}},
       {},
       0,
       "Failed to list proxy containers: Engine answered 500: boom"},
      {"traefik list fails",
       {{own_filter, {200, own_list}}, {traefik_filter, {500, boom}}},
       {"own.test/ -> http://10.9.0.2:80 (docker, own)"},
       0,
       "Failed to list traefik containers: Engine answered 500: boom"},
      {"full list fails",
       {{own_filter, {200, own_list}}, {traefik_filter, {200, traefik_list}}, {"", {500, boom}}},
       {"own.test/ -> http://10.9.0.2:80 (docker, own)", "t.test/ -> http://10.9.0.3:81 (traefik, tr)"},
       1,
       "Failed to list all containers: Engine answered 500: boom"},
  };
  for (const auto& c : cases) {
    // A fresh engine, client and provider for each case, so no answers or cached state carry over
    // between cases.
    CannedEngine engine(c.answers);
    auto client = EngineClient::Create(*ParseDockerHost(engine.host()));
    ASSERT_TRUE(client);
    DockerProvider provider("net");
    StdoutCapture log;
    const auto pass = RunFor(provider.discoverRoutes(**client));
    // A failed list does not fail the pass itself.
    ASSERT_TRUE(pass) << c.name;
    EXPECT_EQ(RouteLines(pass->Routes), c.routes) << c.name;
    EXPECT_EQ(pass->TcpRoutes.size(), c.tcp_routes) << c.name;
    EXPECT_TRUE(log.WaitFor(c.line)) << c.name << "\n" << log.Text();
    EXPECT_EQ(log.Count("Discovered"), 0u) << c.name;
  }
}

}  // namespace
}  // namespace kestle::provider::docker::testing
