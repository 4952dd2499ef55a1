#pragma once

#include <string>
#include <string_view>

#include "net/http/handler.hpp"

namespace kestle::app {

/// The HTTPS server's handler: requests for the dashboard host go to the API
/// (its exact paths and every OPTIONS) or to the dashboard files; every other
/// host goes to the reverse proxy. Stateless; safe for concurrent use.
class FrontDoor final : public net::http::Handler {
 public:
  /// `api` and `dashboard` may be null while those handlers do not exist; the
  /// dashboard host is then answered with 404.
  FrontDoor(std::string dashboard_host, net::http::Handler* api, net::http::Handler* dashboard,
            net::http::Handler& proxy)
      : dashboard_host_(std::move(dashboard_host)), api_(api), dashboard_(dashboard), proxy_(proxy) {}

  asio::awaitable<void> Serve(net::http::Request& req, net::http::ResponseWriter& w) override;

  /// True exactly for the five API paths.
  static bool IsAPIRequest(std::string_view path);

 private:
  std::string dashboard_host_;
  net::http::Handler* api_;
  net::http::Handler* dashboard_;
  net::http::Handler& proxy_;
};

}  // namespace kestle::app
