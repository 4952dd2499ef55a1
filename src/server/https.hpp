#pragma once

#include <string>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "net/http/handler.hpp"
#include "net/io/contexts.hpp"
#include "tls/manager.hpp"

/// kestle's HTTP-facing listeners: the HTTPS server and the two plain-HTTP
/// redirect listeners.
namespace kestle::server {

/// Starts the HTTPS server on `address` and `port` ("[address]:port" when the
/// address holds ":"): TLS with the certificate `certs` chooses per handshake,
/// ALPN "h2" then "http/1.1", every request handed to `handler`. Logs "HTTPS
/// server on <address>" once listening; a later failure of the accept loop
/// logs "HTTPS server error: <error>". Failed handshakes and malformed
/// requests are dropped silently. When `stop` fires, the listener and every
/// open connection close at once. `certs` and `handler` must outlive the
/// process's serving; connections are spread over `contexts`.
/// Error: "HTTPS listen: <reason>" when the socket cannot be opened.
Result<void> StartHTTPS(net::io::Contexts contexts, StopSignal& stop, int port, const std::string& address,
                        const tls::Manager& certs, net::http::Handler& handler);

}  // namespace kestle::server
