#include <algorithm>

#include "engine_fixture.hpp"

namespace kestle::provider::docker::testing {
namespace {

bool hasHost(const model::Message& m, const std::string& host) {
  return std::any_of(m.Routes.begin(), m.Routes.end(), [&](const model::Route& r) { return r.Hostname == host; });
}

std::string engineTime(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("{}.{:09}", ns / 1000000000, ns % 1000000000);
}

// The times of the container events the provider follows, between two instants.
std::vector<std::int64_t> followedEventTimes(std::chrono::system_clock::time_point since,
                                             std::chrono::system_clock::time_point until) {
  const auto r = Docker({"events", "--since", engineTime(since), "--until", engineTime(until), "--filter",
                         "type=container", "--filter", "event=start", "--filter", "event=stop", "--filter", "event=die",
                         "--filter", "event=destroy", "--format", "{{.TimeNano}}"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::int64_t> out;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    const auto nl = r.out.find('\n', pos);
    const std::string line = r.out.substr(pos, nl - pos);
    if (!line.empty()) out.push_back(std::stoll(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// How many debounced passes events at these times give: one per run of events
// less than 300 ms apart. The Engine's timestamps are not the arrival times,
// so gaps near 300 ms may go either way: gaps below 150 ms surely join a run,
// gaps above 500 ms surely start a new one.
std::pair<std::size_t, std::size_t> passRange(const std::vector<std::int64_t>& times) {
  if (times.empty()) return {0, 0};
  std::size_t least = 1;
  std::size_t most = 1;
  for (std::size_t i = 1; i < times.size(); ++i) {
    const auto gap = times[i] - times[i - 1];
    if (gap > 500'000'000) ++least;
    if (gap > 150'000'000) ++most;
  }
  return {least, most};
}

struct BurstPasses {
  std::size_t passes = 0;  // passes the provider made for the burst
  std::size_t events = 0;  // followed events of the burst
  std::size_t least = 0;   // passes the events' timing allows at least
  std::size_t most = 0;    // and at most
};

// Runs a burst of container changes, waits for the message that shows all of
// them, then stops `marker`: every pass of the burst is sent before the pass
// of that stop, whose message is the first without `marker_host`.
std::optional<BurstPasses> countBurst(ProviderRun& run, Sandbox& box, const std::function<void()>& burst,
                                      const std::function<bool(const model::Message&)>& settled,
                                      const std::string& marker, const std::string& marker_host) {
  const std::size_t from = run.Messages().size();
  const auto since = std::chrono::system_clock::now();
  burst();
  if (!run.WaitForMessage(settled, 30s, from)) {
    ADD_FAILURE() << "no message shows the burst";
    return std::nullopt;
  }
  const auto until = std::chrono::system_clock::now();
  box.Stop(marker);
  auto unmarked = [&](const model::Message& m) { return !hasHost(m, marker_host); };
  if (!run.WaitForMessage(unmarked, 15s, from)) {
    ADD_FAILURE() << "the stopped marker kept its route";
    return std::nullopt;
  }
  const auto messages = run.Messages();
  const auto marker_pass = std::find_if(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end(), unmarked);
  const auto times = followedEventTimes(since, until);
  const auto [least, most] = passRange(times);
  return BurstPasses{static_cast<std::size_t>(marker_pass - messages.begin()) - from, times.size(), least, most};
}

TEST(DockerEvents, BurstsGiveOnePassAndStoppedContainersLoseTheirRoutes) {
  KESTLE_REQUIRE_ENGINE();
  Sandbox box;
  const LabelMap marked{{"kestle.host", "mark.test"}, {"kestle.port", "80"}};
  const std::string marker = box.Run("kt-mark", {.labels = marked});
  const std::string marker2 = box.Run("kt-mark2", {.labels = {{"kestle.host", "mark2.test"}, {"kestle.port", "80"}}});
  const std::string plain = box.Run("kt-plain", {});
  StdoutCapture log;
  DockerEnv env({{"DOCKER_HOST", EngineHost()}});
  ProviderRun run(box.network());

  ASSERT_TRUE(run.WaitForMessages(1));
  const model::Message first = run.Messages()[0];
  EXPECT_EQ(first.ProviderName, "docker");
  EXPECT_FALSE(first.Err);
  EXPECT_TRUE(first.Passthrough.empty() && first.Expected.empty() && first.TcpRoutes.empty());
  EXPECT_EQ(RouteLines(first.Routes),
            (std::vector<std::string>{
                fmt::format("mark.test/ -> http://{}:80 (docker, {})", box.Address(marker), marker),
                fmt::format("mark2.test/ -> http://{}:80 (docker, {})", box.Address(marker2), marker2)}));
  EXPECT_TRUE(log.WaitFor(fmt::format("Discovered 2 HTTP + 0 TCP Docker route(s) on network '{}'", box.network())));
  ASSERT_TRUE(log.WaitFor("Watching Docker events for container changes"));

  // Three containers started together. How close their start events come
  // depends on the Engine's load, so the passes are checked against the
  // events' actual timing.
  const auto started = countBurst(
      run, box,
      [&] {
        for (const char* host : {"a.test", "b.test", "c.test"}) {
          box.RunAsync("kt-burst", {.labels = {{"kestle.host", host}, {"kestle.port", "80"}}});
        }
        box.FinishAsync();
      },
      [](const model::Message& m) { return hasHost(m, "a.test") && hasHost(m, "b.test") && hasHost(m, "c.test"); },
      marker, "mark.test");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->events, 3u);
  EXPECT_GE(started->passes, started->least) << "events far apart were joined into one pass";
  EXPECT_LE(started->passes, started->most) << "events close together were followed by a pass each";

  // The stored routes are those of the last pass.
  const model::Message after_stop = run.Messages().back();
  EXPECT_FALSE(hasHost(after_stop, "mark.test"));
  EXPECT_EQ(RouteLines(run.provider().GetDockerRoutes()), RouteLines(after_stop.Routes));

  // Three containers killed with one command die within a few milliseconds:
  // one pass, without their routes.
  std::vector<std::string> burst_names;
  for (const auto& r : after_stop.Routes) {
    if (r.ContainerName.starts_with("kt-burst")) burst_names.push_back(r.ContainerName);
  }
  ASSERT_EQ(burst_names.size(), 3u);
  const auto killed = countBurst(
      run, box,
      [&] {
        std::vector<std::string> args{"kill"};
        args.insert(args.end(), burst_names.begin(), burst_names.end());
        const auto r = Docker(args);
        EXPECT_EQ(r.status, 0) << r.err;
      },
      [](const model::Message& m) { return !hasHost(m, "a.test") && !hasHost(m, "b.test") && !hasHost(m, "c.test"); },
      marker2, "mark2.test");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->events, 3u);
  EXPECT_GE(killed->passes, killed->least);
  EXPECT_LE(killed->passes, killed->most);
  EXPECT_TRUE(run.Messages().back().Routes.empty());

  // A container without routes stopping changes nothing, and still sends a message.
  const std::size_t before = run.Messages().size();
  box.Stop(plain);
  ASSERT_TRUE(run.WaitForMessages(before + 1));
  EXPECT_TRUE(run.Messages().back().Routes.empty());
}

TEST(DockerEvents, UnreachableEngineSendsEmptyStateAndRetriesEveryFiveSeconds) {
  StdoutCapture log;
  DockerEnv env({{"DOCKER_HOST", "unix:///nonexistent/kestle/docker.sock"}});
  ProviderRun run("kt-net-x");
  ASSERT_TRUE(run.WaitForMessages(1));
  const model::Message first = run.Messages()[0];
  EXPECT_EQ(first.ProviderName, "docker");
  EXPECT_FALSE(first.Err);
  EXPECT_TRUE(first.Routes.empty() && first.TcpRoutes.empty());
  EXPECT_TRUE(
      log.WaitFor("Failed to list proxy containers: cannot connect to the Docker Engine at "
                  "unix:///nonexistent/kestle/docker.sock: No such file or directory"));
  EXPECT_TRUE(log.WaitFor("Discovered 0 HTTP + 0 TCP Docker route(s) on network 'kt-net-x'"));

  ASSERT_TRUE(log.WaitFor("Docker event stream disconnected, reconnecting in 5s...", 2, 15s));
  EXPECT_GE(log.Count("Watching Docker events for container changes"), 2u);
  EXPECT_GE(log.Count("Docker event stream error: cannot connect to the Docker Engine"), 2u);
  EXPECT_EQ(run.Messages().size(), 1u) << "subscribing again starts no pass";

  // Now within a 5 s wait: the stop signal ends it at once.
  run.stop().Fire();
  EXPECT_TRUE(run.WaitFinished(2s));
}

TEST(DockerEvents, UnusableAddressMeansNoClientAndNoMessage) {
  StdoutCapture log;
  DockerEnv env({{"DOCKER_HOST", "ssh://dev@engine"}});
  ProviderRun run("kt-net-x");
  EXPECT_TRUE(log.WaitFor("Failed to create Docker client: unsupported Docker host \"ssh://dev@engine\""));
  EXPECT_FALSE(run.WaitFinished(0ms));
  run.stop().Fire();
  EXPECT_TRUE(run.WaitFinished(2s));
  EXPECT_TRUE(run.Messages().empty());
}

// A second private engine that this test stops and starts again while the
// provider runs against it.
TEST(DockerEvents, EngineStoppedAndStartedAgain) {
  KESTLE_REQUIRE_ENGINE();
  const std::string dir = EngineDir() + "-restart";
  const std::map<std::string, std::string> pool{{"KESTLE_DOCKERD_POOL", "base=10.214.0.0/16,size=24"}};
  ASSERT_EQ(StartEngine(dir, pool), "");
  struct Stopper {
    std::string dir;
    ~Stopper() { StopEngine(dir); }
  } stopper{dir};
  const std::string host = "unix://" + dir + "/docker.sock";

  Sandbox box(host);
  const std::string app = box.Run("kt-app", {.labels = {{"kestle.host", "app.test"}, {"kestle.port", "80"}}});
  StdoutCapture log;
  DockerEnv env({{"DOCKER_HOST", host}});
  ProviderRun run(box.network());
  ASSERT_TRUE(run.WaitForMessages(1));
  EXPECT_TRUE(hasHost(run.Messages()[0], "app.test"));
  ASSERT_TRUE(log.WaitFor("Watching Docker events for container changes"));

  StopEngine(dir);
  ASSERT_TRUE(log.WaitFor("Docker event stream disconnected, reconnecting in 5s...", 1, 20s));
  // The next subscription finds no Engine.
  ASSERT_TRUE(log.WaitFor("Docker event stream error", 1, 20s));
  ASSERT_EQ(StartEngine(dir, pool), "");

  // A subscription begun after the Engine answers again succeeds.
  const std::size_t watching = log.Count("Watching Docker events for container changes");
  ASSERT_TRUE(log.WaitFor("Watching Docker events for container changes", watching + 1, 15s));
  const std::size_t before = run.Messages().size();
  // The container stopped with the Engine; starting it again is an event the
  // provider follows. Retried, in case the first start beat the subscription.
  bool routed = false;
  for (int attempt = 0; attempt < 5 && !routed; ++attempt) {
    const auto r = attempt == 0 ? Docker({"start", app}, host) : Docker({"restart", "-t", "0", app}, host);
    ASSERT_EQ(r.status, 0) << r.err;
    routed = run.WaitForMessage([](const model::Message& m) { return hasHost(m, "app.test"); }, 5s, before).has_value();
  }
  EXPECT_TRUE(routed) << "no pass after the Engine came back";
}

}  // namespace
}  // namespace kestle::provider::docker::testing
