#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/string_map.hpp"
#include "net/client/upstream_stream.hpp"

namespace kestle::net::client {

/// Idle HTTP/1.1 connections kept for reuse, keyed by upstream ("scheme://host:port").
/// Holds at most `max_total` connections (the least recently used one is
/// closed to make room), at most `max_per_key` per upstream (a connection
/// offered beyond that is closed), and closes each one once it has been idle
/// for `idle_timeout`. Safe to use from any thread.
class IdlePool : public std::enable_shared_from_this<IdlePool> {
 public:
  struct Limits {
    std::size_t max_total = 1024;
    std::size_t max_per_key = 256;
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
    /// A connection parked for less than this is handed out without asking
    /// the socket whether the peer closed it: upstreams close idle
    /// connections after seconds, not at once, and a request that still
    /// meets a closed one is retried when that is safe.
    std::chrono::steady_clock::duration check_after = std::chrono::seconds(1);
  };

  /// A pool whose expiry sweeps run on a strand of `executor`.
  static std::shared_ptr<IdlePool> New(const asio::any_io_executor& executor, Limits limits);

  /// The most recently parked connection for `key` that still looks usable,
  /// or null. Connections found closed by the peer (checked for those parked
  /// longer than `check_after`) are dropped on the way.
  std::unique_ptr<UpstreamStream> Take(std::string_view key);

  /// Parks a connection whose last exchange ended cleanly.
  void Put(std::string_view key, std::unique_ptr<UpstreamStream> stream);

  /// Closes every parked connection and stops the expiry sweeps; later `Put`s close at once.
  void Shutdown();

  /// How many connections are parked (in all, or for one key).
  std::size_t Size() const;
  std::size_t Size(std::string_view key) const;

  IdlePool(const asio::any_io_executor& executor, Limits limits);

 private:
  struct Parked {
    std::unique_ptr<UpstreamStream> stream;
    std::chrono::steady_clock::time_point since;
  };
  // One upstream's parked connections, oldest first. An upstream's entry
  // stays when its last connection is taken, so the steady take-and-park of
  // a busy upstream allocates nothing; the sweep drops entries left empty.
  using Stack = std::vector<Parked>;

  /// Closes the least recently parked connection of all (`total_` > 0).
  void evictOldestLocked(std::vector<std::unique_ptr<UpstreamStream>>& closing);
  /// Holds `self` in its frame, taken before the first suspension.
  asio::awaitable<void> sweep(std::shared_ptr<IdlePool> self);

  const Limits limits_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;

  mutable std::mutex mu_;
  StringMap<Stack> by_key_;
  std::size_t total_ = 0;
  bool shut_ = false;
};

}  // namespace kestle::net::client
