/*
 * Forwards dashboard requests to a development server whose address is parsed once in the
 * constructor. Serve refuses an unusable address with 502 before any connection is made. Otherwise
 * a per-request Exchange rewrites the destination, query and forwarding header for
 * ServeReverseProxy and turns transport failures into a logged 502.
 */
#include "api/dev_proxy.hpp"

#include <unistd.h>

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "api/answer.hpp"
#include "common/text.hpp"
#include "net/client/reverse_proxy.hpp"
#include "net/http/host_port.hpp"
#include "proxy/handler.hpp"

namespace kestle::api {
namespace {

// The answer when the development server cannot be asked: 502, no body.
asio::awaitable<void> badGateway(net::http::ResponseWriter& w) { co_await WriteAnswer(w, 502, ""); }

}  // namespace

// One forwarded request: where it goes, and what happens when it cannot.
class DevProxy::Exchange final : public net::client::ReverseProxyHooks {
 public:
  // Holds only a reference: the Exchange lives on Serve's frame for one request, so the DevProxy
  // must outlive it.
  explicit Exchange(const DevProxy& proxy) : proxy_(proxy) {}

  void Rewrite(const net::http::Request& in, net::http::UpstreamRequest& out) override {
    out.scheme = proxy_.scheme_;
    out.host = proxy_.host_;
    out.port = proxy_.port_;
    // An empty raw path counts as "/"; e.g. base "/app" and "/x" give "/app/x".
    out.target = JoinPath(proxy_.path_, in.raw_path.empty() ? std::string_view("/") : std::string_view(in.raw_path));
    // "?" is added only when the joined query is non-empty, so a target never ends in a bare "?".
    if (const auto query = JoinQuery(proxy_.query_, in.raw_query); !query.empty()) out.target.append("?").append(query);
    proxy::RestoreWebSocketHeaderCase(out.headers);
    // The browser's address joins whatever X-Forwarded-For it already sent.
    if (const auto split = net::http::SplitHostPort(in.remote_addr)) {
      std::string forwarded;
      for (const auto prior : out.headers.GetAll("X-Forwarded-For")) forwarded.append(prior).append(", ");
      forwarded.append(split->host);
      out.headers.Set("X-Forwarded-For", forwarded);
    }
  }

  void OnResponse(const net::http::UpstreamResponse&) override {}

  asio::awaitable<void> OnError(net::http::ResponseWriter& w, const Error& error) override {
    LogProxyError(error.message());
    co_await badGateway(w);
  }

 private:
  const DevProxy& proxy_;
};

DevProxy::DevProxy(boost::urls::url_view url, std::unique_ptr<net::http::Transport> transport)
    : scheme_(std::string_view(url.scheme())),
      host_(url.host_address()),
      path_(std::string_view(url.encoded_path())),
      query_(std::string_view(url.encoded_query())),
      transport_(std::move(transport)) {
  // ASCII lowercasing, so "HTTP" passes the scheme checks in Serve and picks the right default
  // port.
  for (char& c : scheme_) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  const std::string_view digits = url.port();
  // Any scheme other than "https" defaults to 80; unsupported schemes are refused later in Serve.
  unsigned port = scheme_ == "https" ? 443 : 80;
  if (!digits.empty()) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Non-digits, trailing characters or values above 65535 (e.g. "99999") leave port 0, which
    // Serve reports as an invalid port.
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) port = 0;
  }
  port_ = static_cast<std::uint16_t>(port);
}

asio::awaitable<void> DevProxy::Serve(net::http::Request& req, net::http::ResponseWriter& w) {
  // Addresses no transport can reach fail like an unreachable server.
  std::string problem;
  // The order of these checks decides which single reason is logged.
  if (scheme_ != "http" && scheme_ != "https") {
    problem = fmt::format("unsupported protocol scheme {}", Quote(scheme_));
  } else if (host_.empty()) {
    problem = "no Host in request URL";
  } else if (port_ == 0) {
    problem = "invalid port in VITE_DEV_URL";
  }
  if (!problem.empty()) {
    LogProxyError(problem);
    co_await badGateway(w);
    co_return;
  }
  Exchange exchange(*this);
  co_await net::client::ServeReverseProxy(*transport_, exchange, req, w);
}

std::string DevProxy::JoinPath(std::string_view base, std::string_view path) {
  // E.g. "/a/" with "/b" and "/a" with "b" both give "/a/b"; an empty base with "b" gives "/b".
  const bool base_slash = base.ends_with('/');
  const bool path_slash = path.starts_with('/');
  if (base_slash && path_slash) return std::string(base) + std::string(path.substr(1));
  if (!base_slash && !path_slash) return std::string(base) + "/" + std::string(path);
  return std::string(base) + std::string(path);
}

std::string DevProxy::JoinQuery(std::string_view base, std::string_view query) {
  // E.g. "v=1" and "t=2" give "v=1&t=2".
  if (base.empty()) return std::string(query);
  if (query.empty()) return std::string(base);
  return std::string(base) + "&" + std::string(query);
}

void LogProxyError(std::string_view reason) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  // strftime returns 0 when the stamp does not fit; this format needs 19 characters.
  const auto n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  const std::string line = fmt::format("{} http: proxy error: {}\n", std::string_view(stamp, n), reason);
  // One write, so lines of concurrent requests never interleave.
  std::size_t done = 0;
  // Short writes are continued; an error or a zero-byte write drops the rest of the line.
  while (done < line.size()) {
    const ssize_t wrote = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace kestle::api
