#include "proxy/handler.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "log/console.hpp"
#include "net/client/reverse_proxy.hpp"
#include "net/client/transports.hpp"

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

// Where a route's target points: scheme, host (IPv6 without brackets) and port.
struct TargetAddress {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

std::optional<TargetAddress> parseTarget(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  TargetAddress target;
  target.scheme = std::string(url.scheme());
  for (char& c : target.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (url.has_authority()) target.host = url.host_address();
  if (url.has_port() && !url.port().empty()) {
    const auto digits = url.port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    target.port = static_cast<std::uint16_t>(value);
  } else if (target.scheme == "https") {
    target.port = 443;
  } else {
    target.port = 80;
  }
  return target;
}

// The standard escaping of a decoded path: letters, digits, "-_.~" and
// "$&+,/:;=@" stay, every other byte becomes %XX.
bool escapeInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return false;
    default: return true;
  }
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 8);
  for (unsigned char c : path) {
    if (escapeInPath(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whether a path as the client escaped it can travel on as it is.
bool validEscapedPath(std::string_view raw) {
  if (raw.empty()) return false;
  for (unsigned char c : raw) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%': break;
      default:
        if (escapeInPath(c)) return false;
    }
  }
  return true;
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
                 const router::ResolveResult& route, TargetAddress target)
      : stats_(stats),
        req_(req),
        host_(host),
        route_(route),
        target_(std::move(target)),
        start_(std::chrono::steady_clock::now()) {}

  void Rewrite(const net::http::Request& in, net::http::UpstreamRequest& out) override {
    out.scheme = target_.scheme;
    out.host = target_.host;
    out.port = target_.port;
    if (route_.RewrittenPath == in.path) {
      // Unchanged path: the client's own escaping travels on.
      out.target = validEscapedPath(in.raw_path) ? in.raw_path : escapePath(in.path);
    } else {
      // A stripped path is sent in the standard escaping of its decoded form.
      // Stripping the route path "/" leaves no leading slash ("/a/b" gives
      // "a/b"), which is no valid request target: put the slash back.
      const std::string& path = route_.RewrittenPath;
      out.target = escapePath(path.starts_with('/') ? path : "/" + path);
    }
    if (!in.raw_query.empty()) out.target.append("?").append(in.raw_query);
    out.headers.Set("X-Forwarded-For", in.remote_addr);
    out.headers.Set("X-Forwarded-Proto", "https");
    out.headers.Set("X-Forwarded-Host", host_);
    RestoreWebSocketHeaderCase(out.headers);
  }

  void OnResponse(const net::http::UpstreamResponse& response) override {
    const double duration = millisSince(start_);
    log::Route(req_.method, host_, req_.path, route_.Target, response.status);
    stats_.Record(stats::RequestRecord{nowUnixMs(), req_.method, std::string(host_), req_.path, route_.Target,
                                       response.status, duration});
  }

  asio::awaitable<void> OnError(net::http::ResponseWriter& w, const Error& error) override {
    const double duration = millisSince(start_);
    log::Error(fmt::format("Proxy error: {}{} -> {}", host_, req_.path, route_.Target), error);
    stats_.Record(
        stats::RequestRecord{nowUnixMs(), req_.method, std::string(host_), req_.path, route_.Target, 502, duration});
    const std::string message = "Upstream unreachable: " + route_.Target;
    co_await net::http::WritePlainError(w, 502, message);
  }

 private:
  stats::Collector& stats_;
  const net::http::Request& req_;
  std::string_view host_;
  const router::ResolveResult& route_;
  const TargetAddress target_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace

void RestoreWebSocketHeaderCase(Fields& headers) {
  for (const auto& [canonical, spelled] : kWebSocketHeaderNames) headers.Rename(canonical, spelled);
}

Handler::Handler(router::Router& router, stats::Collector& stats, const asio::any_io_executor& executor)
    : Handler(router, stats, std::make_unique<net::client::PooledTransport>(executor),
              std::make_unique<net::client::H2cTransport>(executor)) {}

Handler::Handler(router::Router& router, stats::Collector& stats, std::unique_ptr<net::http::Transport> transport,
                 std::unique_ptr<net::http::Transport> h2c)
    : router_(router), stats_(stats), transport_(std::move(transport)), h2c_transport_(std::move(h2c)) {}

Handler::~Handler() = default;

asio::awaitable<void> Handler::Serve(net::http::Request& req, net::http::ResponseWriter& w) {
  // Errors are values here, also once the client went away.
  const bool previous = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  const std::string_view host = req.HostName();
  const auto route = router_.Resolve(host, req.path);
  if (!route) {
    log::Route(req.method, host, req.path, "no route", 404);
    stats_.Record(stats::RequestRecord{nowUnixMs(), req.method, std::string(host), req.path, "none", 404, 0});
    const std::string message = fmt::format("No route for {}", host);
    co_await net::http::WritePlainError(w, 404, message);
  } else if (auto target = parseTarget(route->Target); !target) {
    co_await net::http::WritePlainError(w, 502, "Invalid target URL");
  } else {
    ProxiedRequest proxied(stats_, req, host, *route, std::move(*target));
    auto& transport = route->Route.H2C ? *h2c_transport_ : *transport_;
    co_await net::client::ServeReverseProxy(transport, proxied, req, w);
  }
  co_await asio::this_coro::throw_if_cancelled(previous);
}

}  // namespace kestle::proxy
