/*
 * Keeps idle upstream connections parked per key, each key's stack in park order, so `Take` hands
 * out the most recently parked one and `sweep` drops expired ones from the front. `mu_` guards the
 * map and `total_`, which every call shares. Streams taken out are moved into local vectors so
 * they close after the lock is released. The sweep runs only for pools made by `New`, on the
 * pool's strand.
 */
#include "net/client/idle_pool.hpp"

#include <algorithm>

namespace kestle::net::client {

std::shared_ptr<IdlePool> IdlePool::New(const asio::any_io_executor& executor, Limits limits) {
  auto pool = std::make_shared<IdlePool>(executor, limits);
  asio::co_spawn(pool->strand_, pool->sweep(pool), asio::detached);
  return pool;
}

IdlePool::IdlePool(const asio::any_io_executor& executor, Limits limits)
    : limits_(limits), strand_(asio::make_strand(executor)), timer_(strand_) {}

// Entries are pushed at the back, so each front is that key's oldest. Called only after `total_`
// exceeded `max_total`, so some stack is non-empty and `oldest` is set.
void IdlePool::evictOldestLocked(std::vector<std::unique_ptr<UpstreamStream>>& closing) {
  Stack* oldest = nullptr;
  for (auto& [key, stack] : by_key_) {
    if (!stack.empty() && (oldest == nullptr || stack.front().since < oldest->front().since)) oldest = &stack;
  }
  closing.push_back(std::move(oldest->front().stream));
  oldest->erase(oldest->begin());
  --total_;
}

std::unique_ptr<UpstreamStream> IdlePool::Take(std::string_view key) {
  std::vector<std::unique_ptr<UpstreamStream>> dead;
  std::unique_ptr<UpstreamStream> found;
  {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return nullptr;
    auto& stack = it->second;
    const auto now = std::chrono::steady_clock::now();
    // Each rejected entry is removed, so one call can empty a stale stack. With `idle_timeout` 90s
    // and `check_after` 2s: parked 1s ago, returned unpeeked; 5s ago, peeked first; 100s ago,
    // dropped.
    while (!found && !stack.empty()) {
      Parked entry = std::move(stack.back());  // the most recently parked one
      stack.pop_back();
      --total_;
      const bool expired = entry.since + limits_.idle_timeout <= now;
      // The peek costs a system call per request: only connections that sat
      // long enough for an upstream to have closed them are asked.
      const bool check = entry.since + limits_.check_after <= now;
      if (!expired && entry.stream->IsOpen() && (!check || entry.stream->LooksReusable())) {
        found = std::move(entry.stream);
      } else {
        dead.push_back(std::move(entry.stream));
      }
    }
  }
  return found;  // `dead` closes on the way out, outside the lock
}

void IdlePool::Put(std::string_view key, std::unique_ptr<UpstreamStream> stream) {
  std::vector<std::unique_ptr<UpstreamStream>> evicted;
  {
    std::lock_guard lock(mu_);
    // The dropped stream closes when the function returns.
    if (shut_ || !stream->IsOpen()) return;
    auto it = by_key_.find(key);
    if (it == by_key_.end()) it = by_key_.emplace(std::string(key), Stack{}).first;
    auto& stack = it->second;
    if (stack.size() >= limits_.max_per_key) return;  // `stream` closes
    stack.push_back(Parked{std::move(stream), std::chrono::steady_clock::now()});
    ++total_;
    // `evicted` outlives the locked block, so the evicted stream closes outside the lock.
    if (total_ > limits_.max_total) evictOldestLocked(evicted);
  }
}

void IdlePool::Shutdown() {
  StringMap<Stack> closing;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    // Swapping empties the map under the lock; the clear below closes streams without holding it.
    closing.swap(by_key_);
    total_ = 0;
  }
  closing.clear();
  // `timer_` is used only on the strand; the woken sweep sees `shut_` and returns.
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

std::size_t IdlePool::Size() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t IdlePool::Size(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  return it == by_key_.end() ? 0 : it->second.size();
}

// `self` keeps the pool alive while waiting. Expired entries form each stack's prefix, so the scan
// stops at the first live one; the next wake is the earliest remaining expiry, else one
// `idle_timeout` away.
asio::awaitable<void> IdlePool::sweep([[maybe_unused]] std::shared_ptr<IdlePool> self) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + limits_.idle_timeout;
    std::vector<std::unique_ptr<UpstreamStream>> expired;
    {
      std::lock_guard lock(mu_);
      if (shut_) co_return;
      for (auto it = by_key_.begin(); it != by_key_.end();) {
        auto& stack = it->second;
        auto end = stack.begin();
        while (end != stack.end() && end->since + limits_.idle_timeout <= now) {
          expired.push_back(std::move(end->stream));
          ++end;
        }
        total_ -= static_cast<std::size_t>(end - stack.begin());
        stack.erase(stack.begin(), end);
        if (stack.empty()) {
          it = by_key_.erase(it);
          continue;
        }
        next = std::min(next, stack.front().since + limits_.idle_timeout);
        ++it;
      }
    }
    expired.clear();
    timer_.expires_at(next);
    // `as_tuple` turns a cancel into a return rather than an exception.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kestle::net::client
