// Per-request hot paths: Router::Resolve and Collector::Record.
// Run: build/bench/kestle_bench_micro [--benchmark_filter=...]

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "router/router.hpp"
#include "stats/collector.hpp"

namespace {

using kestle::model::Route;
using kestle::router::Router;
using kestle::stats::Collector;
using kestle::stats::RequestView;

constexpr int kHosts = 1000;
constexpr int kPatterns = 20;

std::string hostName(int i) { return "svc-" + std::to_string(i) + ".localtest.me"; }

// 1,000 exact hosts with a root and an /api route each, then 20 host patterns.
std::vector<Route> benchRoutes() {
  std::vector<Route> routes;
  for (int i = 0; i < kHosts; ++i) {
    routes.push_back(Route{.Hostname = hostName(i), .Path = "/", .Target = "http://10.0.0.1:3000", .Source = "docker"});
    routes.push_back(Route{.Hostname = hostName(i),
                           .Path = "/api",
                           .Target = "http://10.0.0.2:8080",
                           .StripPath = true,
                           .Source = "docker"});
  }
  for (int i = 0; i < kPatterns; ++i) {
    routes.push_back(Route{.Hostname = "^pr-" + std::to_string(i) + "-[a-z0-9]+\\.preview\\.test$",
                           .IsRegexp = true,
                           .Path = "/",
                           .Target = "http://10.0.1.1:80",
                           .Source = "traefik"});
  }
  return routes;
}

// Runs `action` with standard output sent to /dev/null (the route-change lines).
template <class F>
void quietly(F&& action) {
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  action();
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);
}

Router& benchRouter() {
  static Router* router = [] {
    auto* r = new Router();
    quietly([&] { r->Update(benchRoutes()); });
    return r;
  }();
  return *router;
}

std::vector<std::string> hostNames() {
  std::vector<std::string> hosts;
  for (int i = 0; i < kHosts; ++i) hosts.push_back(hostName(i));
  return hosts;
}

void BM_ResolveExactHost(benchmark::State& state) {
  const Router& router = benchRouter();
  const std::vector<std::string> hosts = hostNames();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    auto result = router.Resolve(hosts[i++ % hosts.size()], "/api/users/42");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ResolveExactHost)->ThreadRange(1, 2)->UseRealTime();

// The exact map misses; the last of the 20 patterns answers.
void BM_ResolveLastPattern(benchmark::State& state) {
  const Router& router = benchRouter();
  const std::string host = "pr-19-abc123.preview.test";
  for (auto _ : state) {
    auto result = router.Resolve(host, "/index.html");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ResolveLastPattern);

// Nothing answers: one map miss and 20 pattern searches.
void BM_ResolveMiss(benchmark::State& state) {
  const Router& router = benchRouter();
  const std::string host = "unknown.localtest.me";
  for (auto _ : state) {
    auto result = router.Resolve(host, "/");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ResolveMiss);

void BM_HasHostExact(benchmark::State& state) {
  const Router& router = benchRouter();
  const std::string host = hostName(500);
  for (auto _ : state) benchmark::DoNotOptimize(router.HasHost(host));
}
BENCHMARK(BM_HasHostExact);

// A whole-table replacement with no changes (so no lines are written):
// 2,020 routes, 20 pattern compilations.
void BM_UpdateUnchanged(benchmark::State& state) {
  Router router;
  const std::vector<Route> routes = benchRoutes();
  quietly([&] { router.Update(routes); });
  for (auto _ : state) router.Update(routes);
}
BENCHMARK(BM_UpdateUnchanged)->Unit(benchmark::kMillisecond);

// Records for 100 known hosts and edges (the steady state of a running proxy).
void BM_Record(benchmark::State& state) {
  static Collector collector("kestle.localtest.me");
  // The records view these names: they live as long as the records.
  const std::vector<std::string> hosts = hostNames();
  std::vector<RequestView> records;
  for (int i = 0; i < 100; ++i) {
    records.push_back(RequestView{.Timestamp = 1700000000000 + i,
                                  .Method = "GET",
                                  .Hostname = hosts[static_cast<std::size_t>(i)],
                                  .Path = "/api/users/42",
                                  .Target = "http://10.0.0.2:8080",
                                  .Status = 200,
                                  .DurationMs = 1.234});
  }
  std::size_t i = 0;
  for (auto _ : state) collector.Record(records[i++ % records.size()]);
}
BENCHMARK(BM_Record)->ThreadRange(1, 2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
