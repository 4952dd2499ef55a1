#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "common/stop_signal.hpp"
#include "config/settings.hpp"
#include "model/model.hpp"
#include "server/tcp_router.hpp"
#include "tls/manager.hpp"

namespace kestle::app {

/// The TCP router's steps for a configuration, shared by the startup sequence
/// and the configuration loop (which may run them at the same time).
class TcpListeners {
 public:
  TcpListeners(server::TCPRouter& router, const tls::Manager& certs, const config::Config& cfg, StopSignal& stop)
      : router_(router), certs_(certs), cfg_(cfg), stop_(stop) {}

  /// Hands the router the certificate pairs read afresh from the certificates
  /// directory, then opens a listener for every distinct listen port of
  /// `routes` that has none. A port that cannot open logs "Failed to start TCP
  /// router on :<port>: <error>" the first time only; it is tried again on
  /// every call. Returns the number of distinct listen ports.
  std::size_t Apply(const std::vector<model::TcpRoute>& routes);

 private:
  server::TCPRouter& router_;
  const tls::Manager& certs_;
  const config::Config& cfg_;
  StopSignal& stop_;
  std::mutex mu_;
  std::set<std::int64_t> reported_;  // guarded by mu_
};

}  // namespace kestle::app
