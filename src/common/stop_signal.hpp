#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "common/asio.hpp"

namespace kestle {

/// The process-wide stop signal: fired once (by the first SIGINT or SIGTERM),
/// observable from plain threads and from coroutines, and able to run close
/// actions registered by listeners and loops. Safe to use from any thread.
class StopSignal {
 public:
  using ActionId = std::uint64_t;

  /// Fires the signal. The first call runs every registered action (on the
  /// calling thread, without holding the lock); later calls do nothing.
  void Fire();

  /// True once `Fire` has been called.
  bool Fired() const;

  /// Registers an action to run when the signal fires; when it has fired
  /// already, runs the action at once. The returned id can be passed to
  /// `Remove`. Actions must not block: they close sockets or post work.
  ActionId OnStop(std::function<void()> action);

  /// Forgets a registered action that has not run yet.
  void Remove(ActionId id);

  /// Blocks the calling thread until the signal fires.
  void WaitBlocking();

  /// Suspends the calling coroutine until the signal fires.
  asio::awaitable<void> Wait();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  ActionId next_id_ = 1;
  std::map<ActionId, std::function<void()>> actions_;
};

}  // namespace kestle
