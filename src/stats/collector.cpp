#include "stats/collector.hpp"

#include <algorithm>
#include <utility>

namespace kestle::stats {
namespace {

// Folds one request into a counter set: the running mean uses the old count.
void updateStats(RouteStats& stats, const RequestView& record) {
  const auto count = static_cast<double>(stats.TotalRequests);
  stats.AvgDurationMs = (count * stats.AvgDurationMs + record.DurationMs) / (count + 1);
  ++stats.TotalRequests;
  if (record.Status >= 400) ++stats.ErrorCount;
  stats.LastRequestAt = record.Timestamp;
}

// Counts `record` under `key`. A key that is new is added unless it comes
// from a request without a route and `unrouted` has reached its bound.
void countUnder(StringMap<RouteStats>& map, std::string_view key, const RequestView& record, bool routed,
                std::size_t& unrouted) {
  if (const auto at = map.find(key); at != map.end()) {
    updateStats(at->second, record);
    return;
  }
  if (!routed) {
    if (unrouted >= Collector::kMaxUnroutedKeys) return;
    ++unrouted;
  }
  updateStats(map.emplace(std::string(key), RouteStats{}).first->second, record);
}

std::map<std::string, RouteStats> sortedCopy(const StringMap<RouteStats>& map) {
  return std::map<std::string, RouteStats>(map.begin(), map.end());
}

}  // namespace

Collector::Collector(std::string dashboard_host)
    : Collector(std::move(dashboard_host), std::chrono::steady_clock::now()) {}

Collector::Collector(std::string dashboard_host, std::chrono::steady_clock::time_point started_at)
    : dashboard_host_(std::move(dashboard_host)), started_at_(started_at) {
  ring_.reserve(kRecentCapacity);
}

void Collector::Record(const RequestView& record) {
  if (record.Hostname == dashboard_host_) return;
  std::lock_guard lock(mu_);
  // Once the ring is full, the slot of the oldest record is reused.
  RequestRecord& slot = ring_.size() < kRecentCapacity ? ring_.emplace_back() : ring_[next_];
  slot.Timestamp = record.Timestamp;
  slot.Method.assign(record.Method);
  slot.Hostname.assign(record.Hostname);
  slot.Path.assign(record.Path);
  slot.Target.assign(record.Target);
  slot.Status = record.Status;
  slot.DurationMs = record.DurationMs;
  next_ = (next_ + 1) % kRecentCapacity;

  const bool routed = record.Target != "none";
  countUnder(host_stats_, record.Hostname, record, routed, unrouted_hosts_);
  edge_key_.assign(record.Hostname).append("->").append(record.Target);
  countUnder(edge_stats_, edge_key_, record, routed, unrouted_edges_);
  ++total_;
}

std::vector<RequestRecord> Collector::GetRecentRequests(std::int64_t limit) const {
  if (limit <= 0) limit = kDefaultRecentLimit;
  std::lock_guard lock(mu_);
  const std::size_t held = ring_.size();
  const std::size_t count = std::min(held, static_cast<std::size_t>(limit));
  std::vector<RequestRecord> newest;
  newest.reserve(count);
  // The newest record sits just before next_ (modulo the ring's size).
  std::size_t at = next_;
  for (std::size_t i = 0; i < count; ++i) {
    at = (at == 0 ? held : at) - 1;
    newest.push_back(ring_[at]);
  }
  return newest;
}

std::map<std::string, RouteStats> Collector::GetHostStats() const {
  std::lock_guard lock(mu_);
  return sortedCopy(host_stats_);
}

std::map<std::string, RouteStats> Collector::GetEdgeStats() const {
  std::lock_guard lock(mu_);
  return sortedCopy(edge_stats_);
}

std::int64_t Collector::GetUptime() const { return UptimeAt(std::chrono::steady_clock::now()); }

std::int64_t Collector::UptimeAt(std::chrono::steady_clock::time_point now) const {
  return std::chrono::duration_cast<std::chrono::seconds>(now - started_at_).count();
}

std::int64_t Collector::GetTotalRequests() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace kestle::stats
