#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/asio.hpp"
#include "net/io/exact_allocator.hpp"

namespace kestle::net::server {

/// A deadline that runs an action when it passes: armed for one wait at a
/// time, re-armed or disarmed at will. Every call, and the action, run on the
/// executor given (a connection's strand). Destroying the watchdog disarms it.
///
/// Arming and disarming cost no timer operation while the timer already
/// waits for a moment no later than the new deadline: a connection re-arms
/// its deadline for every request, and re-programming the timer each time
/// would cost a system call per request. When the timer fires before the
/// deadline it is set again for the deadline, so the action still runs at
/// the deadline itself.
class Watchdog {
 public:
  explicit Watchdog(asio::any_io_executor executor) : timer_(std::move(executor)), state_(std::make_shared<State>()) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { Disarm(); }

  /// Runs `action` once `after` has passed, unless disarmed or armed again first.
  void Arm(std::chrono::steady_clock::duration after, std::function<void()> action) {
    State& state = *state_;
    state.deadline = std::chrono::steady_clock::now() + after;
    state.action = std::move(action);
    state.armed = true;
    if (state.waiting && timer_.expiry() <= state.deadline) return;
    startWait(state.deadline);
  }

  /// Cancels the armed deadline, if any. A wait already under way stays
  /// and ends without effect.
  void Disarm() {
    state_->armed = false;
    state_->action = nullptr;
  }

  /// Whether an action has run since construction.
  bool Fired() const { return state_->fired; }

 private:
  struct State {
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> action;
    std::uint64_t generation = 0;  // of the timer's current wait
    bool armed = false;
    bool waiting = false;  // the current wait has not completed
    bool fired = false;
  };

  void startWait(std::chrono::steady_clock::time_point at) {
    State& state = *state_;
    const std::uint64_t generation = ++state.generation;
    state.waiting = true;
    timer_.expires_at(at);
    // A completion of an earlier wait may still be queued when the timer is
    // set again, and the watchdog may be gone when one runs: the generation
    // tells a stale completion apart, and the weak pointer keeps it from
    // touching a destroyed watchdog.
    timer_.async_wait(asio::bind_allocator(
        io::ExactAllocator<void>(),
        [this, weak = std::weak_ptr<State>(state_), generation](const boost::system::error_code& ec) {
          if (ec) return;
          auto state = weak.lock();
          if (!state || state->generation != generation) return;
          state->waiting = false;
          if (!state->armed) return;
          if (std::chrono::steady_clock::now() < state->deadline) {
            startWait(state->deadline);
            return;
          }
          auto action = std::move(state->action);
          state->action = nullptr;
          state->armed = false;
          state->fired = true;
          if (action) action();
        }));
  }

  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace kestle::net::server
