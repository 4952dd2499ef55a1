/*
 * Keeps live HTTP/2 connections per key and lets at most one dial per key run at a time. `Get`
 * returns a usable pooled connection; if another caller is dialling for the key, it waits for that
 * dial to end and looks again; otherwise it dials itself and publishes the result. Dead
 * connections are dropped whenever a key's list is searched or added to.
 */
#include "net/client/h2_pool.hpp"

#include <algorithm>

namespace kestle::net::client {

std::shared_ptr<H2Connection> H2Pool::findLocked(std::string_view key) {
  auto it = connections_.find(key);
  if (it == connections_.end()) return nullptr;
  auto& list = it->second;
  // The result may be null even when live connections remain, because all of them are full or
  // draining.
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& c) { return !c->Alive(); }), list.end());
  std::shared_ptr<H2Connection> found;
  for (const auto& c : list) {
    if (c->Usable()) {
      found = c;
      break;
    }
  }
  if (list.empty()) connections_.erase(it);
  return found;
}

std::shared_ptr<H2Connection> H2Pool::Find(std::string_view key) {
  std::lock_guard lock(mu_);
  return findLocked(key);
}

void H2Pool::Add(std::string_view key, std::shared_ptr<H2Connection> connection) {
  std::lock_guard lock(mu_);
  auto& list = connections_[std::string(key)];
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& c) { return !c->Alive(); }), list.end());
  list.push_back(std::move(connection));
}

asio::awaitable<Result<std::shared_ptr<H2Connection>>> H2Pool::Get(std::string_view key_view, const Dialer& dial) {
  const std::string key(key_view);
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Signal> pending;
    std::shared_ptr<Signal> mine;
    {
      std::lock_guard lock(mu_);
      if (auto found = findLocked(key)) co_return found;
      auto it = dialing_.find(key);
      if (it != dialing_.end()) {
        pending = it->second;
      } else {
        // A capacity-0 channel used only for broadcast: closing it ends every waiter's receive.
        mine = std::make_shared<Signal>(executor, 0);
        dialing_.emplace(key, mine);
      }
    }
    if (pending) {
      // Ends when the dial finishes (the channel closes) or the caller is cancelled.
      co_await pending->async_receive(asio::as_tuple(asio::use_awaitable));
      auto state = co_await asio::this_coro::cancellation_state;
      // A closed channel and a cancelled wait both end the receive, so cancellation is checked
      // here.
      if (state.cancelled() != asio::cancellation_type::none) co_return Fail("http2: request canceled");
      continue;
    }
    auto dialled = co_await dial();
    {
      std::lock_guard lock(mu_);
      dialing_.erase(key);
      // A failed dial stores nothing, and the waiters then race to dial again.
      if (dialled) connections_[key].push_back(*dialled);
    }
    mine->close();
    co_return dialled;
  }
}

// Swaps the map out under the lock and shuts connections down outside it; dials still in progress
// may add connections afterwards.
void H2Pool::Shutdown() {
  StringMap<std::vector<std::shared_ptr<H2Connection>>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(connections_);
  }
  for (auto& [key, list] : all) {
    for (auto& c : list) c->Shutdown();
  }
}

std::size_t H2Pool::Size(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = connections_.find(key);
  if (it == connections_.end()) return 0;
  return static_cast<std::size_t>(
      std::count_if(it->second.begin(), it->second.end(), [](const auto& c) { return c->Alive(); }));
}

}  // namespace kestle::net::client
