#pragma once

#include <string>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "net/http/handler.hpp"
#include "net/io/contexts.hpp"

namespace kestle::server {

/// Starts the plain-HTTP redirect on every interface at `port`: every request
/// is answered 301 to `RedirectTarget`. Logs "HTTP redirect on :<port>"
/// first, then opens the socket in the background; a failure to open it or to
/// serve logs "HTTP redirect server error: <error>" and nothing else happens.
/// Closes at once when `stop` fires.
void StartHTTPRedirect(net::io::Contexts contexts, StopSignal& stop, int port);

/// Starts the static-only redirect on a loopback address: every request is
/// answered 301 to `LoopbackRedirectTarget` with `https_port`. Logs "HTTP
/// redirect on <address:port>" once listening. Errors: "HTTP redirect requires
/// a literal loopback IP" (nothing is opened), "HTTP redirect listen: <reason>".
Result<void> StartLoopbackHTTPRedirect(net::io::Contexts contexts, StopSignal& stop, int port,
                                       const std::string& address, int https_port);

/// "https://" + the Host header as received + the decoded path, then "?" and
/// the raw query when it is not empty.
std::string RedirectTarget(const net::http::Request& req);

/// "https://" + the Host header's host (brackets stripped) with `https_port`
/// unless it is 443 (IPv6 hosts in brackets either way) + the escaped path
/// (escapes in upper case), then "?" and the raw query when it is not empty.
std::string LoopbackRedirectTarget(const net::http::Request& req, int https_port);

/// Answers with the standard permanent redirect: 301, Location `target`
/// (bytes outside ASCII percent-escaped) and, for GET and HEAD, a short HTML
/// body that links to it.
asio::awaitable<void> WriteRedirect(net::http::Request& req, net::http::ResponseWriter& w, const std::string& target);

}  // namespace kestle::server
