#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/asio.hpp"

namespace kestle::net::server {

/// A deadline that runs an action when it passes: armed for one wait at a
/// time, re-armed or disarmed at will. Every call, and the action, run on the
/// executor given (a connection's strand). Destroying the watchdog disarms it.
class Watchdog {
 public:
  explicit Watchdog(asio::any_io_executor executor) : timer_(std::move(executor)), state_(std::make_shared<State>()) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { Disarm(); }

  /// Runs `action` once `after` has passed, unless disarmed or armed again first.
  void Arm(std::chrono::steady_clock::duration after, std::function<void()> action) {
    const std::uint64_t generation = ++state_->generation;
    state_->action = std::move(action);
    timer_.expires_after(after);
    // The completion may already be queued when the watchdog is re-armed or
    // destroyed: the generation tells a stale one apart, and the weak pointer
    // keeps it from touching a destroyed watchdog.
    timer_.async_wait([weak = std::weak_ptr<State>(state_), generation](const boost::system::error_code& ec) {
      if (ec) return;
      auto state = weak.lock();
      if (!state || state->generation != generation) return;
      auto action = std::move(state->action);
      state->action = nullptr;
      state->fired = true;
      if (action) action();
    });
  }

  /// Cancels the armed deadline, if any.
  void Disarm() {
    if (!state_->action) return;
    ++state_->generation;
    state_->action = nullptr;
    timer_.cancel();
  }

  /// Whether an action has run since construction.
  bool Fired() const { return state_->fired; }

 private:
  struct State {
    std::uint64_t generation = 0;
    std::function<void()> action;
    bool fired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace kestle::net::server
