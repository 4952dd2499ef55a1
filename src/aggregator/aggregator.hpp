#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/latest_slot.hpp"
#include "model/model.hpp"

namespace kestle::aggregator {

/// Keeps the last accepted message of every source and hands the merged
/// configuration to the configuration queue after each update. The queue is
/// a one-place slot: a configuration not yet taken is replaced by the newer
/// one, so a slow consumer never holds up the sources. Thread-safe.
class Aggregator {
 public:
  explicit Aggregator(LatestSlot<model::Configuration>& output) : output_(output) {}

  /// Stores the message under its provider name, merges all stored messages
  /// and puts the result into the queue. Never waits for the consumer.
  void Update(model::Message message);

  /// The passthrough domains of the first stored message that has any.
  std::vector<model::PassthroughDomain> GetCurrentPassthrough() const;
  /// The expected hosts of the first stored message that has any.
  std::vector<model::ExpectedHost> GetCurrentExpected() const;

 private:
  model::Configuration mergeLocked() const;

  mutable std::mutex mu_;
  std::map<std::string, model::Message> configs_;
  LatestSlot<model::Configuration>& output_;
};

}  // namespace kestle::aggregator
