#include "app/pipeline.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "config/message_check.hpp"
#include "log/console.hpp"

namespace kestle::app {

using namespace asio::experimental::awaitable_operators;

Result<model::Configuration> FirstConfiguration(Pipeline& p) {
  // The startup thread waits without a time limit: the file provider always
  // sends its first message, also when the load failed. The completion runs
  // on the queue's own executor; a plain future would start Asio's system
  // thread pool just for this one wait.
  model::Message first =
      p.messages.async_receive(asio::bind_executor(p.messages.get_executor(), asio::use_future)).get();
  if (auto ok = config::ValidateMessage(p.cfg, first); !ok) return Fail(ok.error());
  p.aggregator.Update(std::move(first));
  model::Configuration merged = p.configurations.TakeBlocking();
  p.appliers.load_certs();
  p.appliers.install_routes(merged.Routes);
  p.tcp_routes.Set(merged.TcpRoutes);
  return merged;
}

asio::awaitable<void> MessageLoop(Pipeline& p, StopSignal& stop) {
  for (;;) {
    auto next = co_await (stop.Wait() || p.messages.async_receive(asio::as_tuple(asio::use_awaitable)));
    if (next.index() == 0) co_return;
    auto [ec, message] = std::get<1>(std::move(next));
    if (ec) co_return;
    if (auto ok = config::ValidateMessage(p.cfg, message); !ok) {
      log::Errorf("Rejected route update (keeping last accepted routes): {}", ok.error());
      continue;
    }
    p.aggregator.Update(std::move(message));
  }
}

asio::awaitable<void> ConfigurationLoop(Pipeline& p, StopSignal& stop) {
  for (;;) {
    auto next = co_await (stop.Wait() || p.configurations.Take());
    if (next.index() == 0) co_return;
    const model::Configuration configuration = std::get<1>(std::move(next));
    p.appliers.install_routes(configuration.Routes);
    p.appliers.load_certs();
    if (p.cfg.StaticOnly) continue;
    p.tcp_routes.Set(configuration.TcpRoutes);
    if (p.appliers.tcp_steps) p.appliers.tcp_steps(configuration);
  }
}

}  // namespace kestle::app
