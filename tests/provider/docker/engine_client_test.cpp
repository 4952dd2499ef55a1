/*
 * Runs EngineClient against a real Engine. The tests cover API version agreement, filtered
 * container lists, container inspection and Engine error messages. They also cover an unreachable
 * socket, event streams and how a StopSignal ends a read, and TLS with several certificate
 * folders. Each test builds its client from the DOCKER_* variables that DockerEnv sets for its
 * lifetime. Results come back through RunFor, whose value is empty when the coroutine does not
 * finish; the Result inside carries the Engine's error.
 */
#include "provider/docker/engine_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <future>

#include "engine_fixture.hpp"
#include "support/files.hpp"

namespace kestle::provider::docker::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Returns null after recording the failure, so callers can stop with ASSERT_TRUE instead of
// dereferencing an error.
std::shared_ptr<EngineClient> clientFromEnv() {
  auto client = EngineClient::FromEnv();
  EXPECT_TRUE(client) << client.error().message();
  return client ? *client : nullptr;
}

// The pointer points into list and is valid only while list lives; null means no container of that
// exact name.
const ContainerSummary* byName(const std::vector<ContainerSummary>& list, const std::string& name) {
  for (const auto& c : list) {
    if (containerName(c) == name) return &c;
  }
  return nullptr;
}

TEST(DockerEngineClient, ListsRunningContainersWithFiltersAfterAgreeingOnAVersion) {
  KESTLE_REQUIRE_ENGINE();
  Sandbox box;
  const std::string own = box.Run("kt-own", {.labels = {{"kestle.host", "own.test"}}, .extra = {"--expose", "8080"}});
  const std::string traefik = box.Run("kt-tr", {.labels = {{"traefik.enable", "true"}}});
  const std::string stopped = box.Run("kt-stopped", {.labels = {{"kestle.host", "gone.test"}}});
  box.Stop(stopped);
  DockerEnv env({{"DOCKER_HOST", EngineHost()}});
  auto client = clientFromEnv();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->ApiVersion(), kClientApiVersion);

  struct Lists {
    Result<std::vector<ContainerSummary>> proxied, traefiks, all;
  };
  const Filters own_filter{{"label", {"kestle.host"}}};
  const Filters traefik_filter{{"label", {"traefik.enable=true"}}};
  const Filters no_filter;
  const auto lists = RunFor([&]() -> asio::awaitable<Lists> {
    auto proxied = co_await client->ListContainers(own_filter);
    auto traefiks = co_await client->ListContainers(traefik_filter);
    auto all = co_await client->ListContainers(no_filter);
    co_return Lists{std::move(proxied), std::move(traefiks), std::move(all)};
  }());
  ASSERT_TRUE(lists);
  const auto& [proxied, traefiks, all] = *lists;
  ASSERT_TRUE(proxied) << proxied.error().message();
  ASSERT_TRUE(traefiks) << traefiks.error().message();
  ASSERT_TRUE(all) << all.error().message();

  // The Engine's own API version, which the ping has agreed on.
  const auto version = Docker({"version", "--format", "{{.Server.APIVersion}}"});
  // The CLI prints the version with a trailing newline, hence the appended "\n".
  EXPECT_EQ(client->ApiVersion() + "\n", version.out);

  const ContainerSummary* c = byName(*proxied, own);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(byName(*proxied, traefik), nullptr);
  EXPECT_EQ(byName(*proxied, stopped), nullptr) << "only running containers are listed";
  EXPECT_NE(byName(*traefiks, traefik), nullptr);
  EXPECT_EQ(byName(*traefiks, own), nullptr);
  EXPECT_NE(byName(*all, own), nullptr);
  EXPECT_NE(byName(*all, traefik), nullptr);

  // Names keep the Engine's leading slash.
  EXPECT_EQ(c->Names, std::vector<std::string>{"/" + own});
  EXPECT_TRUE(c->Image.starts_with("kestle-test-busybox")) << c->Image;
  EXPECT_EQ(c->Labels.at("kestle.host"), "own.test");
  ASSERT_EQ(c->Ports.size(), 1u);
  // An exposed but unpublished port shows up as PrivatePort with type "tcp".
  EXPECT_EQ(c->Ports[0].PrivatePort, 8080);
  EXPECT_EQ(c->Ports[0].Type, "tcp");
  ASSERT_TRUE(c->NetworkIPs.contains(box.network()));
  EXPECT_EQ(c->NetworkIPs.at(box.network()), box.Address(own));
}

TEST(DockerEngineClient, FixedVersionIsUsedAndEngineErrorsCarryItsMessage) {
  KESTLE_REQUIRE_ENGINE();
  struct Case {
    std::string version;
    bool ok;
    std::string error_part;
  };
  const Case cases[] = {
      {"1.40", true, ""},
      // The Engine answers these in JSON and in plain text.
      {"1.99", false, "Engine answered 400: client version 1.99 is too new"},
      {"1.11", false, "Engine answered 400: client version 1.11 is too old"},
  };
  // With DOCKER_API_VERSION set, ApiVersion keeps that value even when the Engine refuses it. The
  // refusal shows up as an error inside the list result, not as a missing result.
  for (const auto& c : cases) {
    DockerEnv env({{"DOCKER_HOST", EngineHost()}, {"DOCKER_API_VERSION", c.version}});
    auto client = clientFromEnv();
    ASSERT_TRUE(client);
    const auto list = RunFor(client->ListContainers({}));
    ASSERT_TRUE(list);
    EXPECT_EQ(client->ApiVersion(), c.version);
    EXPECT_EQ(list->has_value(), c.ok) << c.version;
    // Looked at only when a failure was both expected and returned; an unexpected success is
    // reported by the check above.
    if (!c.ok && !*list) {
      EXPECT_NE(list->error().message().find(c.error_part), std::string::npos) << list->error().message();
    }
  }
}

TEST(DockerEngineClient, InspectsContainersAndReportsUnknownOnes) {
  KESTLE_REQUIRE_ENGINE();
  Sandbox box;
  const std::string name = box.Run("kt-insp", {.labels = {{"a", "b"}}});
  DockerEnv env({{"DOCKER_HOST", EngineHost()}});
  auto client = clientFromEnv();
  ASSERT_TRUE(client);
  // The outer check is for completion, the inner one for the Engine's answer.
  const auto found = RunFor(client->InspectContainer(name));
  ASSERT_TRUE(found && *found) << (found ? found->error().message() : "timeout");
  EXPECT_EQ((*found)->Name, "/" + name);
  EXPECT_EQ((*found)->Labels.at("a"), "b");

  const auto missing = RunFor(client->InspectContainer("no-such-container-kt"));
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  // A 404 keeps the Engine's message text after the status.
  EXPECT_EQ(missing->error().message(), "Engine answered 404: No such container: no-such-container-kt");
}

TEST(DockerEngineClient, UnreachableEngineIsAnError) {
  DockerEnv env({{"DOCKER_HOST", "unix:///nonexistent/kestle/docker.sock"}});
  // Creating the client does not touch the socket; the failure appears only at the first request,
  // naming the host and the system error.
  auto client = clientFromEnv();
  ASSERT_TRUE(client);
  const auto list = RunFor(client->ListContainers({}));
  ASSERT_TRUE(list);
  ASSERT_FALSE(*list);
  EXPECT_EQ(list->error().message(),
            "cannot connect to the Docker Engine at unix:///nonexistent/kestle/docker.sock: No such file or directory");
}

// The subscription answers at once; events then arrive one by one while the
// stream stays open, and only the filtered kinds come through.
TEST(DockerEngineClient, EventStreamDeliversFilteredEventsAsTheyHappen) {
  // Checks that an event stream delivers the first container start after subscribing, as raw JSON
  // naming that container.
  KESTLE_REQUIRE_ENGINE();
  Sandbox box;
  DockerEnv env({{"DOCKER_HOST", EngineHost()}});
  auto client = clientFromEnv();
  ASSERT_TRUE(client);
  std::promise<void> subscribed;
  auto subscribed_future = subscribed.get_future();
  std::string name;
  // Starts the container only after the subscription is answered, so its start event cannot happen
  // before the stream exists. If the signal never arrives within 120 s, no container is started.
  std::thread starter([&] {
    if (subscribed_future.wait_for(120s) != std::future_status::ready) return;
    name = box.Run("kt-ev", {});
  });
  const Filters start_events{{"type", {"container"}}, {"event", {"start"}}};
  const auto event = RunFor(
      [&]() -> asio::awaitable<Result<std::optional<std::string>>> {
        auto stream = co_await client->Events(start_events);
        // Signalled even when subscribing failed, so the starter thread is not left waiting out
        // its timeout.
        subscribed.set_value();
        if (!stream) co_return std::unexpected(stream.error());
        co_return co_await stream->Next();
      }(),
      120s);
  // name is written on the starter thread, so it is read only after join.
  starter.join();
  ASSERT_TRUE(event) << "no event arrived";
  ASSERT_TRUE(*event) << event->error().message();
  ASSERT_TRUE(**event);
  EXPECT_NE((**event)->find("\"Action\":\"start\""), std::string::npos) << ***event;
  EXPECT_NE((**event)->find(name), std::string::npos) << ***event;
}

// Checks that a StopSignal ends a stream read still waiting for an event, with no container ever
// being destroyed.
TEST(DockerEngineClient, StopSignalEndsAPendingEventRead) {
  KESTLE_REQUIRE_ENGINE();
  DockerEnv env({{"DOCKER_HOST", EngineHost()}});
  auto client = clientFromEnv();
  ASSERT_TRUE(client);
  StopSignal stop;
  const Filters destroy_events{{"type", {"container"}}, {"event", {"destroy"}}};
  const auto outcome = RunFor([&]() -> asio::awaitable<std::string> {
    auto stream = co_await client->Events(destroy_events);
    if (!stream) co_return "subscription failed: " + stream.error().message();
    // Fire only once the read is surely pending: a few turns of the loop after it began.
    auto fire_soon = [&]() -> asio::awaitable<void> {
      // Each post gives up one turn of the executor, letting Next start its read before the signal
      // fires.
      for (int i = 0; i < 10; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      stop.Fire();
    };
    // The || runs the read against the stop branch and ends with whichever finishes first. Index 1
    // is the second operand, where the && ends once Wait sees the signal fired by fire_soon.
    auto r = co_await (stream->Next() || (stop.Wait() && fire_soon()));
    co_return r.index() == 1 ? "stopped" : "an event came first";
  }());
  ASSERT_TRUE(outcome) << "the pending read did not end";
  EXPECT_EQ(*outcome, "stopped");
}

// Checks TLS to the Engine's TCP port with different certificate folders, with and without
// DOCKER_TLS_VERIFY.
TEST(DockerEngineClient, TlsToTheEngine) {
  KESTLE_REQUIRE_ENGINE();
  const std::string tls = EngineDir() + "/tls";
  const std::string port = kestle::testing::ReadFile(EngineDir() + "/tcp-port");
  ASSERT_FALSE(port.empty());
  // The port file ends in a newline, which is cut off before building the address.
  const std::string host = "tcp://localhost:" + port.substr(0, port.find('\n'));
  // A folder with only the CA: the Engine asks for a client certificate.
  kestle::testing::TempDir no_client;
  kestle::testing::WriteFile(no_client / "ca.pem", kestle::testing::ReadFile(tls + "/ca.pem"));
  // A folder whose CA did not sign the Engine's certificate.
  kestle::testing::TempDir other_ca;
  ASSERT_TRUE(kestle::testing::MakeCertPair(other_ca.path(), "x.test", other_ca.path()));
  // The working client pair overwrites whatever pair sits in other_ca, so this folder differs from
  // tls only in its CA.
  for (const char* f : {"/cert.pem", "/key.pem"}) {
    kestle::testing::WriteFile(other_ca.path() + f, kestle::testing::ReadFile(tls + f));
  }
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool ok;
  };
  const Case cases[] = {
      {"verified, with client pair", {{"DOCKER_CERT_PATH", tls}, {"DOCKER_TLS_VERIFY", "1"}}, true},
      {"unverified, with client pair", {{"DOCKER_CERT_PATH", tls}}, true},
      {"no client pair", {{"DOCKER_CERT_PATH", no_client.path()}, {"DOCKER_TLS_VERIFY", "1"}}, false},
      {"foreign CA", {{"DOCKER_CERT_PATH", other_ca.path()}, {"DOCKER_TLS_VERIFY", "1"}}, false},
      {"foreign CA, unverified", {{"DOCKER_CERT_PATH", other_ca.path()}}, true},
  };
  // Each case is copied by value so that DOCKER_HOST can be added to its variables.
  for (auto c : cases) {
    c.env["DOCKER_HOST"] = host;
    DockerEnv env(c.env);
    auto client = clientFromEnv();
    ASSERT_TRUE(client) << c.name;
    const auto list = RunFor(client->ListContainers({}));
    ASSERT_TRUE(list) << c.name;
    EXPECT_EQ(list->has_value(), c.ok) << c.name << ": " << (*list ? "listed" : list->error().message());
  }
}

}  // namespace
}  // namespace kestle::provider::docker::testing
