#pragma once

#include <memory>
#include <string>

#include <boost/url/url_view.hpp>

#include "common/asio.hpp"
#include "net/http/handler.hpp"
#include "net/http/transport.hpp"

namespace kestle::api {

/// Forwards every dashboard request to a development server (VITE_DEV_URL):
/// the server's scheme and authority; its path joined with the request path
/// by exactly one "/"; its query and the request's joined with "&"; the
/// browser's Host kept; hop-by-hop fields removed, WebSocket upgrades
/// tunnelled and bodies without a length streamed as they arrive; the
/// client's address appended to X-Forwarded-For, and no X-Forwarded-Proto or
/// X-Forwarded-Host. Nothing is logged on the console and nothing counted.
/// When the server cannot be reached, "<date> <time> http: proxy error:
/// <reason>" goes to standard error and the answer is 502 with an empty body.
/// Safe for concurrent use.
class DevProxy final : public net::http::Handler {
 public:
  DevProxy(boost::urls::url_view url, std::unique_ptr<net::http::Transport> transport);

  asio::awaitable<void> Serve(net::http::Request& req, net::http::ResponseWriter& w) override;

  /// `base` and `path` joined with exactly one "/" between them.
  static std::string JoinPath(std::string_view base, std::string_view path);
  /// The two queries joined with "&" when both are non-empty, else the non-empty one.
  static std::string JoinQuery(std::string_view base, std::string_view query);

 private:
  class Exchange;

  std::string scheme_;
  std::string host_;  // without IPv6 brackets
  std::uint16_t port_ = 0;
  std::string path_;   // escaped
  std::string query_;  // escaped
  std::unique_ptr<net::http::Transport> transport_;
};

/// Writes "<yyyy/mm/dd hh:mm:ss> http: proxy error: <reason>" and a line feed
/// to standard error in one write, in local time.
void LogProxyError(std::string_view reason);

}  // namespace kestle::api
