#include "proxy/handler.hpp"

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "log/console.hpp"
#include "net/client/reverse_proxy.hpp"
#include "net/client/transports.hpp"
#include "net/http/host_port.hpp"
#include "net/http/percent.hpp"

namespace kestle::proxy {
namespace {

using net::http::Fields;

// Built once, read by every request.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kWebSocketHeaderNames = {{
    {"Sec-Websocket-Key", "Sec-WebSocket-Key"},
    {"Sec-Websocket-Version", "Sec-WebSocket-Version"},
    {"Sec-Websocket-Extensions", "Sec-WebSocket-Extensions"},
    {"Sec-Websocket-Protocol", "Sec-WebSocket-Protocol"},
    {"Sec-Websocket-Accept", "Sec-WebSocket-Accept"},
}};

// The X-Forwarded-For value sent upstream: the client connection's address
// as the server reports it (with port), then ", " and the address alone.
std::string forwardedFor(std::string_view remote_addr) {
  const auto split = net::http::SplitHostPort(remote_addr);
  if (!split) return std::string(remote_addr);
  std::string out;
  out.reserve(remote_addr.size() + 2 + split->host.size());
  out.append(remote_addr).append(", ").append(split->host);
  return out;
}

std::int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds with microsecond resolution.
double millisSince(std::chrono::steady_clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(us.count()) / 1000.0;
}

// One proxied request: the rewrite step, the response hook and the error
// handler, with what they need of the request.
class ProxiedRequest final : public net::client::ReverseProxyHooks {
 public:
  ProxiedRequest(stats::Collector& stats, const net::http::Request& req, std::string_view host,
                 const router::ResolveResult& route, const router::Target& target)
      : stats_(stats),
        req_(req),
        host_(host),
        route_(route),
        target_(target),
        start_(std::chrono::steady_clock::now()) {}

  void Rewrite(const net::http::Request& in, net::http::UpstreamRequest& out) override {
    out.scheme = target_.scheme;
    out.host = target_.host;
    out.port = target_.port;
    if (route_.RewrittenPath == in.path) {
      // Unchanged path: the client's own escaping travels on, its escapes in
      // the standard upper case.
      out.target = net::http::IsValidEscapedPath(in.raw_path) ? net::http::UpperCaseEscapes(in.raw_path)
                                                              : net::http::EscapePath(in.path);
    } else {
      // A stripped path is sent in the standard escaping of its decoded form.
      out.target = net::http::EscapePath(route_.RewrittenPath);
    }
    if (!in.raw_query.empty()) out.target.append("?").append(in.raw_query);
    // Any value the client sent is replaced.
    out.headers.SetCanonical("X-Forwarded-For", forwardedFor(in.remote_addr));
    out.headers.SetCanonical("X-Forwarded-Proto", "https");
    out.headers.SetCanonical("X-Forwarded-Host", host_);
    RestoreWebSocketHeaderCase(out.headers);
  }

  // The duration runs to the upstream's head; the line and the record are
  // written once the answer is on its way to the client.
  void OnResponse(const net::http::UpstreamResponse& response) override {
    status_ = response.status;
    duration_ = millisSince(start_);
  }

  void OnAnswered() override {
    log::Route(req_.method, host_, req_.path, route_.Target, status_);
    stats_.Record(stats::RequestView{nowUnixMs(), req_.method, host_, req_.path, route_.Target, status_, duration_});
  }

  asio::awaitable<void> OnError(net::http::ResponseWriter& w, const Error& error) override {
    const double duration = millisSince(start_);
    log::Error(fmt::format("Proxy error: {}{} -> {}", host_, req_.path, route_.Target), error);
    stats_.Record(stats::RequestView{nowUnixMs(), req_.method, host_, req_.path, route_.Target, 502, duration});
    const std::string message = std::string("Upstream unreachable: ").append(route_.Target);
    co_await net::http::WritePlainError(w, 502, message);
  }

  asio::awaitable<void> OnClientError(net::http::ResponseWriter& w, const Error& error) override {
    const double duration = millisSince(start_);
    log::Warn(fmt::format("Client error: {}{} -> {}: {}", host_, req_.path, route_.Target, error));
    stats_.Record(stats::RequestView{nowUnixMs(), req_.method, host_, req_.path, route_.Target, 400, duration});
    co_await net::http::WritePlainError(w, 400, "Bad Request");
  }

 private:
  stats::Collector& stats_;
  const net::http::Request& req_;
  std::string_view host_;
  const router::ResolveResult& route_;
  const router::Target& target_;
  const std::chrono::steady_clock::time_point start_;
  int status_ = 0;
  double duration_ = 0;
};

}  // namespace

void RestoreWebSocketHeaderCase(Fields& headers) {
  // One pass: the shared prefix rules out nearly every field at once.
  constexpr std::string_view kPrefix = "Sec-Websocket-";
  for (auto& f : headers) {
    if (f.name.size() <= kPrefix.size() ||
        !Fields::NameEquals(std::string_view(f.name).substr(0, kPrefix.size()), kPrefix))
      continue;
    for (const auto& [canonical, spelled] : kWebSocketHeaderNames) {
      if (Fields::NameEquals(f.name, canonical)) {
        f.name = spelled;
        break;
      }
    }
  }
}

Handler::Handler(router::Router& router, stats::Collector& stats, const asio::any_io_executor& executor)
    : Handler(router, stats, std::make_unique<net::client::PooledTransport>(executor),
              std::make_unique<net::client::H2cTransport>(executor)) {}

Handler::Handler(router::Router& router, stats::Collector& stats, std::unique_ptr<net::http::Transport> transport,
                 std::unique_ptr<net::http::Transport> h2c)
    : router_(router), stats_(stats), transport_(std::move(transport)), h2c_transport_(std::move(h2c)) {}

Handler::~Handler() = default;

asio::awaitable<void> Handler::Serve(net::http::Request& req, net::http::ResponseWriter& w) {
  const std::string_view host = req.HostName();
  const auto route = router_.Resolve(host, req.path);
  if (!route) {
    log::Route(req.method, host, req.path, "no route", 404);
    stats_.Record(stats::RequestView{nowUnixMs(), req.method, host, req.path, "none", 404, 0});
    const std::string message = fmt::format("No route for {}", host);
    co_await net::http::WritePlainError(w, 404, message);
  } else if (!route->Upstream) {
    co_await net::http::WritePlainError(w, 502, "Invalid target URL");
  } else {
    ProxiedRequest proxied(stats_, req, host, *route, *route->Upstream);
    auto& transport = route->Route.H2C ? *h2c_transport_ : *transport_;
    co_await net::client::ServeReverseProxy(transport, proxied, req, w);
  }
}

}  // namespace kestle::proxy
