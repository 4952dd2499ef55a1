#pragma once

#include <functional>
#include <shared_mutex>
#include <vector>

#include "aggregator/aggregator.hpp"
#include "common/latest_slot.hpp"
#include "common/stop_signal.hpp"
#include "config/settings.hpp"
#include "model/model.hpp"

namespace kestle::app {

/// The TCP routes of the configuration applied last, shared with the dashboard
/// API and the TCP router through `Get`, which returns a copy.
class TcpRoutesHolder {
 public:
  std::vector<model::TcpRoute> Get() const {
    std::shared_lock lock(mu_);
    return routes_;
  }
  void Set(std::vector<model::TcpRoute> routes) {
    std::unique_lock lock(mu_);
    routes_ = std::move(routes);
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<model::TcpRoute> routes_;
};

/// What applying a configuration does to the live components; the startup
/// sequence binds these to the router, the certificate store and the TCP router.
struct Appliers {
  std::function<void(const std::vector<model::Route>&)> install_routes;
  std::function<void()> load_certs;
  /// Outside static-only mode: the TCP router's steps for a new configuration.
  std::function<void(const model::Configuration&)> tcp_steps;
};

/// The queues and shared pieces of the configuration pipeline.
struct Pipeline {
  const config::Config& cfg;
  model::MessageQueue& messages;
  LatestSlot<model::Configuration>& configurations;
  aggregator::Aggregator& aggregator;
  TcpRoutesHolder& tcp_routes;
  Appliers appliers;
};

/// The first configuration, on the startup thread: waits for the first
/// message, checks it (a rejection is returned unchanged), merges it, loads
/// the certificates, installs the routes and stores the TCP routes.
Result<model::Configuration> FirstConfiguration(Pipeline& p);

/// Checks each message and feeds the accepted ones to the aggregator; a
/// rejected one is logged and dropped. Ends when the stop signal fires.
asio::awaitable<void> MessageLoop(Pipeline& p, StopSignal& stop);

/// Applies every merged configuration: routes, then certificates, then (outside
/// static-only mode) the TCP routes and the TCP router. Ends on the stop signal.
asio::awaitable<void> ConfigurationLoop(Pipeline& p, StopSignal& stop);

}  // namespace kestle::app
