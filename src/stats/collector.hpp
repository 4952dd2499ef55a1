#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/string_map.hpp"

/// Traffic statistics: the most recent proxied requests and running counters
/// per host and per edge (host together with target), kept in memory for the
/// life of the process.
namespace kestle::stats {

/// One finished proxied request.
struct RequestRecord {
  std::int64_t Timestamp = 0;  ///< Unix milliseconds when the record was made
  std::string Method;
  std::string Hostname;   ///< request host without port
  std::string Path;       ///< decoded request path as received (before strip rewriting)
  std::string Target;     ///< the route's target, or "none" when no route matched
  int Status = 0;         ///< status answered to the client
  double DurationMs = 0;  ///< elapsed milliseconds, microsecond resolution
};

/// A finished proxied request as `Record` takes it: views of the caller's
/// strings, which `Record` copies into storage of its own.
struct RequestView {
  std::int64_t Timestamp = 0;  ///< Unix milliseconds when the request ended
  std::string_view Method;
  std::string_view Hostname;  ///< request host without port
  std::string_view Path;      ///< decoded request path as received (before strip rewriting)
  std::string_view Target;    ///< the route's target, or "none" when no route matched
  int Status = 0;             ///< status answered to the client
  double DurationMs = 0;      ///< elapsed milliseconds, microsecond resolution
};

/// Counters of one host or one edge.
struct RouteStats {
  std::int64_t TotalRequests = 0;
  std::int64_t ErrorCount = 0;     ///< requests answered with a status of 400 or more
  double AvgDurationMs = 0;        ///< mean DurationMs over all counted requests
  std::int64_t LastRequestAt = 0;  ///< Timestamp of the most recent counted request
};

/// The statistics collector. `Record` is called from the proxy's request
/// threads, the getters from the API's; one mutex guards the ring and both
/// maps, so a record is counted everywhere at once. Getters return copies.
class Collector {
 public:
  /// How many recent records are kept.
  static constexpr std::size_t kRecentCapacity = 1000;
  /// The limit used by `GetRecentRequests` when it is given zero or less.
  static constexpr std::int64_t kDefaultRecentLimit = 50;
  /// How many host keys (and, apart, edge keys) requests that matched no
  /// route may add. Any client can make up host names; routed hosts are
  /// bounded by the configuration and always counted.
  static constexpr std::size_t kMaxUnroutedKeys = 10'000;

  /// A collector that ignores requests for `dashboard_host`, started now.
  explicit Collector(std::string dashboard_host);
  /// The same, started at `started_at` (lets a test fix the uptime's origin).
  Collector(std::string dashboard_host, std::chrono::steady_clock::time_point started_at);

  /// Counts one request under its host and its edge (host "->" target) and
  /// keeps it among the newest 1000. Requests for the dashboard host change
  /// nothing. A request that matched no route (target "none") adds no new
  /// host or edge counter once `kMaxUnroutedKeys` of them exist; it still
  /// counts in the total, among the newest records and in counters that exist.
  /// The strings are copied into slots of the ring, which keep their
  /// storage from one record to the next.
  void Record(const RequestView& record);

  /// The newest min(limit, held) records, newest first; a limit of zero or
  /// less counts as 50.
  std::vector<RequestRecord> GetRecentRequests(std::int64_t limit) const;

  /// Counters per host name.
  std::map<std::string, RouteStats> GetHostStats() const;
  /// Counters per edge key: host, "->" and target run together ("app.test->none"
  /// for requests that matched no route).
  std::map<std::string, RouteStats> GetEdgeStats() const;

  /// Whole seconds since the collector started (truncated).
  std::int64_t GetUptime() const;
  /// The uptime as it reads at `now`; `GetUptime` is this at the current time.
  std::int64_t UptimeAt(std::chrono::steady_clock::time_point now) const;

  /// Every request ever counted (not only the 1000 held).
  std::int64_t GetTotalRequests() const;

 private:
  const std::string dashboard_host_;
  const std::chrono::steady_clock::time_point started_at_;

  mutable std::mutex mu_;
  // The ring: grows to kRecentCapacity, then each record overwrites the oldest.
  std::vector<RequestRecord> ring_;
  std::size_t next_ = 0;  // slot the next record goes to
  StringMap<RouteStats> host_stats_;
  StringMap<RouteStats> edge_stats_;
  std::size_t unrouted_hosts_ = 0;  // host_stats_ entries added by requests without a route
  std::size_t unrouted_edges_ = 0;  // the same for edge_stats_
  std::int64_t total_ = 0;          // every request counted, also those beyond the key bound
  std::string edge_key_;            // reused for building the edge key, so a known edge costs no allocation
};

}  // namespace kestle::stats
