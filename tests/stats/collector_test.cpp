/*
 * Checks that Collector turns request records into per-host and per-"host->target" statistics, a
 * running total, a newest-first list of recent records and an uptime. Each test builds its own
 * collector with a dashboard host name, feeds it records through Record, and compares the getters
 * with expected maps or counts. The case tables fix the rules: status 400 and above counts as an
 * error, and the last recorded timestamp wins. The dashboard host is left out everywhere, and
 * hosts that only go unrouted are capped while routed ones are not. Concurrent Record calls must
 * lose nothing.
 */
#include "stats/collector.hpp"

#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace kestle::stats {
namespace {

using namespace std::chrono_literals;

// Builds a GET record for path "/" from views of the caller's strings. In the bounded test the
// host views point into fmt::format temporaries, which end with the full expression holding
// Record, so the collector has to copy whatever it keeps.
RequestView request(std::string_view host, std::string_view target, int status, double ms, std::int64_t at) {
  return RequestView{.Timestamp = at,
                     .Method = "GET",
                     .Hostname = host,
                     .Path = "/",
                     .Target = target,
                     .Status = status,
                     .DurationMs = ms};
}

// The size check comes first, so a missing or extra key fails before the per-key loop, and the
// trace names the key whose fields differ. The brace values in the cases fill RouteStats in member
// order, read here as total, errors, mean duration in ms and last timestamp.
void expectStats(const std::map<std::string, RouteStats>& got, const std::map<std::string, RouteStats>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, w] : want) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(got.contains(key));
    const RouteStats& g = got.at(key);
    EXPECT_EQ(g.TotalRequests, w.TotalRequests);
    EXPECT_EQ(g.ErrorCount, w.ErrorCount);
    EXPECT_DOUBLE_EQ(g.AvgDurationMs, w.AvgDurationMs);
    EXPECT_EQ(g.LastRequestAt, w.LastRequestAt);
  }
}

TEST(Collector, CountsPerHostAndEdge) {
  struct Case {
    const char* name;
    std::vector<RequestView> records;
    std::map<std::string, RouteStats> hosts;
    std::map<std::string, RouteStats> edges;
  };
  // Worked numbers: 10 and 20 ms give a mean of 15. Of statuses 399, 101, 301, 400, 404 and 502
  // only the last three are errors, giving 6 requests with 3 errors. Edge keys join host and
  // target with "->", and "none" as a target is a key like any other. The dashboard host given to
  // the constructor shows up in neither map.
  const Case cases[] = {
      {"mean of 10 and 20",
       {request("app.test", "http://a:1", 200, 10, 100), request("app.test", "http://a:1", 200, 20, 200)},
       {{"app.test", {2, 0, 15, 200}}},
       {{"app.test->http://a:1", {2, 0, 15, 200}}}},
      {"errors are 400 and above",
       {request("e.test", "t", 399, 1, 1), request("e.test", "t", 101, 1, 2), request("e.test", "t", 301, 1, 3),
        request("e.test", "t", 400, 1, 4), request("e.test", "t", 404, 1, 5), request("e.test", "t", 502, 1, 6)},
       {{"e.test", {6, 3, 1, 6}}},
       {{"e.test->t", {6, 3, 1, 6}}}},
      {"one host, two targets and no route",
       {request("app.test", "http://a:1", 200, 3, 10), request("app.test", "none", 404, 6, 20),
        request("app.test", "http://b:1", 500, 9, 30), request("other.test", "none", 404, 1, 40)},
       {{"app.test", {3, 2, 6, 30}}, {"other.test", {1, 1, 1, 40}}},
       {{"app.test->http://a:1", {1, 0, 3, 10}},
        {"app.test->none", {1, 1, 6, 20}},
        {"app.test->http://b:1", {1, 1, 9, 30}},
        {"other.test->none", {1, 1, 1, 40}}}},
      {"last request is the last recorded, not the largest time",
       {request("t.test", "t", 200, 1, 900), request("t.test", "t", 200, 1, 500)},
       {{"t.test", {2, 0, 1, 500}}},
       {{"t.test->t", {2, 0, 1, 500}}}},
      {"the dashboard host is not counted",
       {request("kestle.localtest.me", "none", 500, 1, 1), request("a.test", "t", 200, 4, 2),
        request("kestle.localtest.me", "t", 200, 1, 3)},
       {{"a.test", {1, 0, 4, 2}}},
       {{"a.test->t", {1, 0, 4, 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh collector per case, so counts from one case cannot leak into the next.
    Collector collector("kestle.localtest.me");
    for (const auto& r : c.records) collector.Record(r);
    expectStats(collector.GetHostStats(), c.hosts);
    expectStats(collector.GetEdgeStats(), c.edges);
    // The expected total is summed from the host map, so dashboard records must also be absent
    // from GetTotalRequests and from the recent list. 2000 is above any case's record count.
    std::int64_t total = 0;
    for (const auto& [host, stats] : c.hosts) total += stats.TotalRequests;
    EXPECT_EQ(collector.GetTotalRequests(), total);
    EXPECT_EQ(collector.GetRecentRequests(2000).size(), static_cast<std::size_t>(total));
  }
}

// Record i (1-based) carries Timestamp i; the answer must be the newest
// min(limit, held) records, newest first, also after the ring wrapped.
TEST(Collector, UnroutedHostsAreBoundedRoutedOnesAlwaysCounted) {
  Collector c("kestle.test");
  // Here bound+500 distinct hosts each send one request to "none", so only bound of them can get
  // entries and hosts from h{bound} on are dropped from both maps.
  const std::size_t bound = Collector::kMaxUnroutedKeys;
  for (std::size_t i = 0; i < bound + 500; ++i) c.Record(request(fmt::format("h{}.test", i), "none", 404, 1, 1));
  // Beyond the bound: a known unrouted host still counts, a routed host is
  // always added, and everything counts in the total and the ring.
  c.Record(request("h0.test", "none", 404, 1, 2));
  c.Record(request("app.test", "http://a:1", 200, 1, 3));
  c.Record(request("h0.test", "http://a:1", 200, 1, 4));

  const auto hosts = c.GetHostStats();
  const auto edges = c.GetEdgeStats();
  EXPECT_EQ(hosts.size(), bound + 1);
  EXPECT_EQ(edges.size(), bound + 2);
  EXPECT_FALSE(hosts.contains(fmt::format("h{}.test", bound)));
  EXPECT_EQ(hosts.at("h0.test").TotalRequests, 3);
  EXPECT_EQ(edges.at("h0.test->none").TotalRequests, 2);
  EXPECT_EQ(edges.at("h0.test->http://a:1").TotalRequests, 1);
  EXPECT_EQ(hosts.at("app.test").TotalRequests, 1);
  // Every record counts in the total, dropped ones included: bound+500 plus the three after them
  // makes bound+503. The newest recent record is the last one recorded, from h0.test.
  EXPECT_EQ(c.GetTotalRequests(), static_cast<std::int64_t>(bound + 503));
  EXPECT_EQ(c.GetRecentRequests(1).front().Hostname, "h0.test");
}

TEST(Collector, RecentRequestsKeepTheNewestThousand) {
  struct Case {
    int recorded;
    std::int64_t limit;
    int want;  // how many come back
  };
  // Each case is records, limit and expected count. A limit of 0 or below yields up to 50 records,
  // so 60 records give 50 and 3 give 3. Otherwise the answer is min(limit, held) with at most 1000
  // held, e.g. 2500 records with limit 7 give 7.
  const Case cases[] = {
      {0, 10, 0},         {3, 2, 2},          {3, 2000, 3}, {3, 0, 3},          {60, 0, 50},  {60, -5, 50},
      {1000, 2000, 1000}, {1001, 2000, 1000}, {1001, 1, 1}, {2500, 1000, 1000}, {2500, 7, 7}, {1999, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.recorded << " records, limit " << c.limit);
    Collector collector("dash");
    for (int i = 1; i <= c.recorded; ++i) collector.Record(request("h", "t", 200, 1, i));
    const auto got = collector.GetRecentRequests(c.limit);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.want));
    // Timestamps run 1..recorded, so newest first means entry j holds recorded - j. For example,
    // with 1001 records entry 0 is 1001 and entry 999 is 2, which checks both the order and which
    // records survive.
    for (int j = 0; j < c.want; ++j) ASSERT_EQ(got[j].Timestamp, c.recorded - j) << j;
    // The total counts every record, not only those still held in the list.
    EXPECT_EQ(collector.GetTotalRequests(), c.recorded);
  }
}

TEST(Collector, RecentRequestsAreWholeCopies) {
  Collector collector("dash");
  // The caller's strings change after the call: the record must not see it.
  std::string path = "/api/x";
  collector.Record(RequestView{.Timestamp = 7,
                               .Method = "POST",
                               .Hostname = "app.test",
                               .Path = path,
                               .Target = "http://a:1",
                               .Status = 201,
                               .DurationMs = 1.25});
  path.assign("/changed");
  const auto got = collector.GetRecentRequests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_EQ(got[0].Path, "/api/x");
  EXPECT_EQ(got[0].Target, "http://a:1");
  EXPECT_EQ(got[0].Status, 201);
  EXPECT_DOUBLE_EQ(got[0].DurationMs, 1.25);
}

TEST(Collector, UptimeIsTruncatedSeconds) {
  const auto start = std::chrono::steady_clock::now();
  // The start point is passed in so UptimeAt can be checked at fixed offsets: whole seconds
  // rounded down, so 999 ms gives 0 and 59900 ms gives 59.
  Collector collector("dash", start);
  const std::pair<std::chrono::milliseconds, std::int64_t> cases[] = {
      {0ms, 0}, {999ms, 0}, {1000ms, 1}, {59900ms, 59}, {60000ms, 60}};
  for (const auto& [elapsed, want] : cases) EXPECT_EQ(collector.UptimeAt(start + elapsed), want) << elapsed.count();
  // GetUptime reads the same origin against the current time.
  EXPECT_GE(Collector("dash", start - 59900ms).GetUptime(), 59);
}

// Concurrent records are all counted, in both maps and the ring alike.
TEST(Collector, ConcurrentRecordsAreAllCounted) {
  // 4 writers times 2000 records makes 8000, more than the recent capacity, so the list ends full.
  // Hosts h0..h4 and targets t0..t3 give 5 times 4 = 20 edges.
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  Collector collector("dash");
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&collector, t] {
      for (int i = 0; i < kEach; ++i) {
        collector.Record(request("h" + std::to_string(i % 5) + ".test", "t" + std::to_string(t), 200, 1, i));
      }
    });
  }
  // The reader calls every getter while the writers run, so reads overlap with Record. The results
  // are discarded; only that the calls complete matters.
  std::thread reader([&collector] {
    for (int i = 0; i < 200; ++i) {
      (void)collector.GetRecentRequests(100);
      (void)collector.GetHostStats();
      (void)collector.GetEdgeStats();
      (void)collector.GetTotalRequests();
    }
  });
  for (auto& w : writers) w.join();
  reader.join();

  // Both map sums must match the total, so no record went missing from either map.
  EXPECT_EQ(collector.GetTotalRequests(), kThreads * kEach);
  std::int64_t hosts = 0, edges = 0;
  for (const auto& [key, stats] : collector.GetHostStats()) hosts += stats.TotalRequests;
  for (const auto& [key, stats] : collector.GetEdgeStats()) edges += stats.TotalRequests;
  EXPECT_EQ(hosts, kThreads * kEach);
  EXPECT_EQ(edges, kThreads * kEach);
  EXPECT_EQ(collector.GetEdgeStats().size(), 5u * kThreads);
  EXPECT_EQ(collector.GetRecentRequests(2000).size(), Collector::kRecentCapacity);
}

}  // namespace
}  // namespace kestle::stats
