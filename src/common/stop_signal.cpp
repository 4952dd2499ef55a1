#include "common/stop_signal.hpp"

#include <memory>
#include <vector>

namespace kestle {

void StopSignal::Fire() {
  std::map<ActionId, std::function<void()>> actions;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    actions.swap(actions_);
  }
  cv_.notify_all();
  for (auto& [id, action] : actions) action();
}

bool StopSignal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

StopSignal::ActionId StopSignal::OnStop(std::function<void()> action) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      const ActionId id = next_id_++;
      actions_.emplace(id, std::move(action));
      return id;
    }
  }
  action();
  return 0;
}

void StopSignal::Remove(ActionId id) {
  std::lock_guard lock(mu_);
  actions_.erase(id);
}

void StopSignal::WaitBlocking() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

asio::awaitable<void> StopSignal::Wait() {
  auto executor = co_await asio::this_coro::executor;
  // The timer never expires on its own; the stop action cancels it on its own
  // executor, since a timer must not be touched from another thread.
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  const ActionId id = OnStop([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  struct Unregister {
    StopSignal* self;
    ActionId id;
    ~Unregister() { self->Remove(id); }
  } unregister{this, id};
  while (!Fired()) {
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // A waiter cancelled from outside (a sibling in `||` finished) leaves too.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
}

}  // namespace kestle
