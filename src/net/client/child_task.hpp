#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "common/asio.hpp"

namespace kestle::net::client {

/// A coroutine started beside the calling one, on the caller's executor,
/// that the caller can cancel and wait for. Whatever the child uses must stay
/// alive until it has ended, so its owner cancels and joins it before letting
/// those objects go. All members are called from the executor the child runs
/// on (the request's strand).
class ChildTask {
 public:
  ChildTask() = default;
  ChildTask(const ChildTask&) = delete;
  ChildTask& operator=(const ChildTask&) = delete;
  /// Emits cancellation when the child still runs; does not wait for it.
  ~ChildTask() { Cancel(); }

  /// Starts `task` on `executor`. Like a handler, the child takes
  /// cancellation as error values, never as exceptions.
  void Start(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    state_ = std::make_shared<State>();
    auto state = state_;
    asio::co_spawn(executor, withErrorsAsValues(std::move(task)),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                     state->done = true;
                     if (state->waiter) state->waiter->cancel();
                   }));
  }

  /// True from `Start` until the child has ended.
  bool Running() const { return state_ && !state_->done; }

  /// Asks the child to stop: its pending operation ends with operation_aborted.
  void Cancel() {
    if (Running()) state_->signal.emit(asio::cancellation_type::terminal);
  }

  /// Waits until the child has ended. The wait itself ignores the caller's
  /// cancellation: returning earlier would let the child outlive what it uses.
  asio::awaitable<void> Join() {
    if (!Running()) co_return;
    auto state = state_;
    if (!state->waiter) state->waiter.emplace(co_await asio::this_coro::executor);
    while (!state->done) {
      state->waiter->expires_at(std::chrono::steady_clock::time_point::max());
      co_await state->waiter->async_wait(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    }
  }

 private:
  static asio::awaitable<void> withErrorsAsValues(asio::awaitable<void> task) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await std::move(task);
  }

  struct State {
    asio::cancellation_signal signal;
    bool done = false;
    std::optional<asio::steady_timer> waiter;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kestle::net::client
