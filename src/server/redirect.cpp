/*
 * Serves plain-HTTP listeners that answer every request with a 301 to HTTPS. Two handlers share
 * WriteRedirect: one builds the target from the Host header and the decoded path as received, the
 * other rebuilds the authority from the host alone with the HTTPS port and keeps the raw path with
 * upper-cased escapes. Both listeners hand their server to serveRedirects, which ties closing to
 * the stop signal and starts the accept loop.
 */
#include "server/redirect.hpp"

#include <fmt/format.h>

#include "log/console.hpp"
#include "net/http/host_port.hpp"
#include "net/http/percent.hpp"
#include "net/server/server.hpp"

namespace kestle::server {
namespace {

namespace http = net::http;

// Escapes the five characters that matter in HTML, so the Location can sit inside an href
// attribute; for example "a&b" becomes "a&amp;b".
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

class PlainRedirect final : public http::Handler {
 public:
  asio::awaitable<void> Serve(http::Request& req, http::ResponseWriter& w) override {
    co_await WriteRedirect(req, w, RedirectTarget(req));
  }
};

class LoopbackRedirect final : public http::Handler {
 public:
  explicit LoopbackRedirect(int https_port) : https_port_(https_port) {}
  asio::awaitable<void> Serve(http::Request& req, http::ResponseWriter& w) override {
    co_await WriteRedirect(req, w, LoopbackRedirectTarget(req, https_port_));
  }

 private:
  int https_port_;
};

void serveRedirects(const std::shared_ptr<net::server::Server>& server, StopSignal& stop) {
  // The lambda copies the shared pointer, so the server stays alive at least until stop closes it.
  stop.OnStop([server] { server->Close(); });
  server->Serve([](const Error& e) { log::Errorf("HTTP redirect server error: {}", e); },
                [](std::string_view notice) { log::Warnf("HTTP redirect server: {}", notice); });
}

bool isLoopback(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback();
  }
  return ip.is_loopback();
}

}  // namespace

std::string RedirectTarget(const http::Request& req) {
  std::string target = "https://" + req.host + req.path;
  if (!req.raw_query.empty()) target += "?" + req.raw_query;
  return target;
}

std::string LoopbackRedirectTarget(const http::Request& req, int https_port) {
  // When the Host header cannot be split, for example because it has no port, the whole header is
  // taken as the host.
  const auto split = http::SplitHostPort(req.host);
  std::string_view host = split ? split->host : std::string_view(req.host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // A host holding a colon is an IPv6 literal and gets its brackets back; "[::1]:8080" gives
  // "[::1]" with port 443 and "[::1]:8443" with port 8443.
  std::string authority = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  if (https_port != 443) authority += fmt::format(":{}", https_port);
  std::string target = "https://" + authority + http::UpperCaseEscapes(req.raw_path);
  if (!req.raw_query.empty()) target += "?" + req.raw_query;
  return target;
}

asio::awaitable<void> WriteRedirect(http::Request& req, http::ResponseWriter& w, const std::string& target) {
  // The escaped target goes into the header and, HTML-escaped, into the body, so both point at the
  // same bytes.
  const std::string location = http::EscapeNonAscii(target);
  w.Header().Set("Location", location);
  std::string body;
  // Only GET and HEAD get a body; other methods are answered with Content-Length 0.
  if (req.method == "GET" || req.method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  w.Header().Set("Content-Length", std::to_string(body.size()));
  // A failed header or body write ends the exchange without calling Finish.
  const auto headed = co_await w.WriteHeader(301);
  if (!headed) co_return;
  if (!body.empty()) {
    const auto written = co_await w.Write(body);
    if (!written) co_return;
  }
  co_await w.Finish();
}

void StartHTTPRedirect(net::io::Contexts contexts, StopSignal& stop, int port) {
  log::Infof("HTTP redirect on :{}", port);
  // A port outside the TCP range would otherwise be cut to 16 bits and open
  // another port on every interface.
  if (port < 0 || port > 65535) {
    log::Errorf("HTTP redirect server error: listen tcp: address {}: invalid port", port);
    return;
  }
  // Static, so it outlives the posted task and the server that refers to it.
  static PlainRedirect handler;
  // The socket is opened off the caller's thread; failing to open it only
  // costs the redirect.
  asio::post(contexts.Home(), [contexts, &stop, port] {
    auto server = net::server::Server::Listen(
        contexts, asio::ip::tcp::endpoint(asio::ip::tcp::v6(), static_cast<unsigned short>(port)), handler);
    if (!server) {
      // Without IPv6, every IPv4 interface.
      server = net::server::Server::Listen(
          contexts, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), static_cast<unsigned short>(port)), handler);
    }
    if (!server) {
      log::Errorf("HTTP redirect server error: {}", server.error());
      return;
    }
    serveRedirects(*server, stop);
  });
}

Result<void> StartLoopbackHTTPRedirect(net::io::Contexts contexts, StopSignal& stop, int port,
                                       const std::string& address, int https_port) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec || !isLoopback(ip)) return Fail("HTTP redirect requires a literal loopback IP");
  const std::string joined = net::server::JoinHostPort(address, port);
  // The handler is shared and given to the server through Own, so it lives as long as the server
  // and not just this call.
  auto handler = std::make_shared<LoopbackRedirect>(https_port);
  auto server = net::server::Server::Listen(std::move(contexts),
                                            asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port)), *handler);
  if (!server) return Fail(server.error().Wrap("HTTP redirect listen"));
  (*server)->Own(handler);
  serveRedirects(*server, stop);
  // Logged once the server is serving, whereas StartHTTPRedirect logs before the socket is opened.
  log::Infof("HTTP redirect on {}", joined);
  return {};
}

}  // namespace kestle::server
