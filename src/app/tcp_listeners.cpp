#include "app/tcp_listeners.hpp"

#include "log/console.hpp"

namespace kestle::app {

std::size_t TcpListeners::Apply(const std::vector<model::TcpRoute>& routes) {
  std::vector<server::TCPCert> certs;
  for (auto& raw : certs_.GetRawCerts(cfg_.CertsDir)) {
    certs.push_back({std::move(raw.Cert), std::move(raw.Key), std::move(raw.Domain)});
  }
  router_.UpdateCerts(std::move(certs));

  std::set<std::int64_t> ports;
  for (const auto& route : routes) ports.insert(route.ListenPort);
  for (const std::int64_t port : ports) {
    auto started = router_.StartPort(stop_, port);
    if (started) continue;
    // A port that stays taken is retried with every configuration; one line
    // says so, not one per configuration.
    std::lock_guard lock(mu_);
    if (reported_.insert(port).second) log::Errorf("Failed to start TCP router on :{}: {}", port, started.error());
  }
  return ports.size();
}

}  // namespace kestle::app
