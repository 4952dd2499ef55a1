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

void IdlePool::eraseLocked(List::iterator it) {
  auto found = by_key_.find(it->key);
  if (found != by_key_.end()) {
    auto& list = found->second;
    list.erase(std::find(list.begin(), list.end(), it));
    if (list.empty()) by_key_.erase(found);
  }
  lru_.erase(it);
}

std::unique_ptr<UpstreamStream> IdlePool::Take(std::string_view key) {
  std::vector<std::unique_ptr<UpstreamStream>> dead;
  std::unique_ptr<UpstreamStream> found;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    while (!found) {
      auto it = by_key_.find(key);
      if (it == by_key_.end()) break;
      const auto entry = it->second.back();  // the most recently parked one
      auto stream = std::move(entry->stream);
      const bool expired = entry->since + limits_.idle_timeout <= now;
      // The peek costs a system call per request: only connections that sat
      // long enough for an upstream to have closed them are asked.
      const bool check = entry->since + limits_.check_after <= now;
      eraseLocked(entry);
      if (!expired && stream->IsOpen() && (!check || stream->LooksReusable())) {
        found = std::move(stream);
      } else {
        dead.push_back(std::move(stream));
      }
    }
  }
  return found;  // `dead` closes on the way out, outside the lock
}

void IdlePool::Put(std::string_view key, std::unique_ptr<UpstreamStream> stream) {
  std::unique_ptr<UpstreamStream> evicted;
  {
    std::lock_guard lock(mu_);
    if (shut_ || !stream->IsOpen()) return;
    auto& list = by_key_[std::string(key)];
    if (list.size() >= limits_.max_per_key) return;  // `stream` closes
    lru_.push_back(Entry{std::string(key), std::move(stream), std::chrono::steady_clock::now()});
    list.push_back(std::prev(lru_.end()));
    if (lru_.size() > limits_.max_total) {
      evicted = std::move(lru_.front().stream);
      eraseLocked(lru_.begin());
    }
  }
}

void IdlePool::Shutdown() {
  List closing;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    closing.swap(lru_);
    by_key_.clear();
  }
  closing.clear();
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

std::size_t IdlePool::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::size_t IdlePool::Size(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  return it == by_key_.end() ? 0 : it->second.size();
}

asio::awaitable<void> IdlePool::sweep([[maybe_unused]] std::shared_ptr<IdlePool> self) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + limits_.idle_timeout;
    List expired;
    {
      std::lock_guard lock(mu_);
      if (shut_) co_return;
      while (!lru_.empty() && lru_.front().since + limits_.idle_timeout <= now) {
        expired.push_back(Entry{lru_.front().key, std::move(lru_.front().stream), {}});
        eraseLocked(lru_.begin());
      }
      if (!lru_.empty()) next = lru_.front().since + limits_.idle_timeout;
    }
    expired.clear();
    timer_.expires_at(next);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kestle::net::client
