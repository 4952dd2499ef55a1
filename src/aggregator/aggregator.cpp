/*
 * Keeps the latest message of each provider name in a map ordered by name and, under one mutex,
 * rebuilds the merged configuration after every update and puts it into the output slot. Routes
 * and TCP routes are concatenated in provider-name order. Passthrough domains and expected hosts
 * are not mixed: the merge keeps the last non-empty list in that order, while the getters return
 * the first.
 */
#include "aggregator/aggregator.hpp"

namespace kestle::aggregator {

void Aggregator::Update(model::Message message) {
  std::lock_guard lock(mu_);
  // A provider's new message replaces its old one wholly, so routes it dropped disappear from the
  // merge.
  configs_.insert_or_assign(message.ProviderName, std::move(message));
  // The merge and the put both happen under the lock, so slot puts follow the order of updates.
  output_.Put(mergeLocked());
}

model::Configuration Aggregator::mergeLocked() const {
  model::Configuration merged;
  for (const auto& [name, msg] : configs_) {
    merged.Routes.insert(merged.Routes.end(), msg.Routes.begin(), msg.Routes.end());
    merged.TcpRoutes.insert(merged.TcpRoutes.end(), msg.TcpRoutes.begin(), msg.TcpRoutes.end());
    // Passthrough domains and expected hosts come whole from one source.
    if (!msg.Passthrough.empty()) merged.Passthrough = msg.Passthrough;
    if (!msg.Expected.empty()) merged.Expected = msg.Expected;
  }
  return merged;
}

std::vector<model::PassthroughDomain> Aggregator::GetCurrentPassthrough() const {
  std::lock_guard lock(mu_);
  for (const auto& [name, msg] : configs_) {
    if (!msg.Passthrough.empty()) return msg.Passthrough;
  }
  return {};
}

std::vector<model::ExpectedHost> Aggregator::GetCurrentExpected() const {
  std::lock_guard lock(mu_);
  for (const auto& [name, msg] : configs_) {
    if (!msg.Expected.empty()) return msg.Expected;
  }
  return {};
}

}  // namespace kestle::aggregator
