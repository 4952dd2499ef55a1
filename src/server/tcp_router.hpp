#pragma once

#include <functional>
#include <map>

#include <openssl/ssl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "model/model.hpp"
#include "server/tcp_listener.hpp"

namespace kestle::server {

/// One certificate pair as file contents, as the certificate store's
/// `GetRawCerts` reads them.
struct TCPCert {
  std::string Cert;
  std::string Key;
  std::string Domain;

  bool operator==(const TCPCert&) const = default;
};

/// The TLS-terminating TCP router: one listener per TCP-route listen port. On
/// each connection it reads the ClientHello, finds the route for that port and
/// server name and a certificate for the name, terminates TLS and pipes the
/// plaintext to the route's target. PostgreSQL clients that ask for TLS with
/// their SSLRequest first are answered "S" and then read like any other; a
/// client that offers the ALPN protocol "postgresql" gets it selected.
///
/// Thread safety: `UpdateCerts` and `StartPort` may be called from any thread,
/// also at the same time; connections run on the io_contexts given at
/// construction, in turn. The router lives until the process ends.
class TCPRouter {
 public:
  /// Returns a copy of the current TCP routes (the TCP routes holder's getter).
  using RouteGetter = std::function<std::vector<model::TcpRoute>()>;

  /// A router with no listeners and no certificates (`NewTCPRouter`).
  TCPRouter(net::io::Contexts contexts, RouteGetter get_routes);
  TCPRouter(const TCPRouter&) = delete;
  TCPRouter& operator=(const TCPRouter&) = delete;

  /// Replaces the certificate list (kept in the order given: ascending domain).
  /// A pair is parsed when a connection first needs it, once for as long as
  /// its files stay byte for byte the same; a pair that does not parse fails
  /// every connection that needs it.
  void UpdateCerts(std::vector<TCPCert> certs);

  /// Opens a listener on every interface at `port` unless one is open there
  /// already (then nothing happens), logs "TCP router listening on :<port>"
  /// and serves it until `stop` fires. The listener stays when every route of
  /// its port has gone. Error: "TCP router listen on :<port>: <reason>",
  /// also for a port outside 1 to 65535 (nothing is opened).
  Result<void> StartPort(StopSignal& stop, std::int64_t port);

  /// One pair of the list and the TLS server context made from it.
  struct CertEntry {
    TCPCert cert;
    std::once_flag parsed;
    Result<std::shared_ptr<SSL_CTX>> context = Fail("not parsed");  // set once through `parsed`
  };

  /// The first certificate, in list order, whose domain equals `name` or is a
  /// suffix of it after a "."; there is no fallback.
  std::shared_ptr<CertEntry> findCert(std::string_view name) const;

 private:
  asio::awaitable<void> handleConnection(asio::ip::tcp::socket socket, int port);

  const net::io::Contexts contexts_;
  std::mutex open_mu_;  // serialises StartPort calls; taken before mu_
  mutable std::shared_mutex mu_;
  std::map<int, std::shared_ptr<TcpAcceptor>> ports_;  // guarded by mu_
  std::vector<std::shared_ptr<CertEntry>> certs_;      // guarded by mu_
  const RouteGetter get_routes_;
};

}  // namespace kestle::server
