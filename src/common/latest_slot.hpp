#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/asio.hpp"

namespace kestle {

/// A one-place queue whose waiting value is replaced by a newer one: the
/// writer never waits, and the reader gets the newest value put since its
/// last take. Safe to use from any thread; one reader at a time.
template <class T>
class LatestSlot {
 public:
  explicit LatestSlot(asio::any_io_executor executor) : bell_(std::move(executor), 1) {}

  /// Puts a value, replacing one that has not been taken yet.
  void Put(T value) {
    {
      std::lock_guard lock(mu_);
      slot_ = std::move(value);
    }
    cv_.notify_all();
    // A ring already pending is enough to wake the reader.
    bell_.try_send(boost::system::error_code{});
  }

  /// Takes the waiting value without waiting, if there is one.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    std::optional<T> out;
    out.swap(slot_);
    return out;
  }

  /// Blocks the calling thread until a value is there and takes it.
  T TakeBlocking() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return slot_.has_value(); });
    T value = std::move(*slot_);
    slot_.reset();
    return value;
  }

  /// Suspends the calling coroutine until a value is there and takes it.
  /// Cancellation (for example by `||` with the stop signal) ends the wait
  /// with an exception of operation_aborted, as for any awaited operation.
  asio::awaitable<T> Take() {
    for (;;) {
      if (auto value = TryTake()) co_return std::move(*value);
      co_await bell_.async_receive(asio::use_awaitable);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

}  // namespace kestle
