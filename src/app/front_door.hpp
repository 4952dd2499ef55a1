#pragma once

#include <string>

#include "net/http/handler.hpp"

namespace kestle::app {

/// The HTTPS server's handler: requests for the dashboard host go to the API
/// (its exact paths and every OPTIONS) or to the dashboard files; every other
/// host goes to the reverse proxy. Stateless; safe for concurrent use. The
/// three handlers must outlive it.
class FrontDoor final : public net::http::Handler {
 public:
  FrontDoor(std::string dashboard_host, net::http::Handler& api, net::http::Handler& dashboard,
            net::http::Handler& proxy)
      : dashboard_host_(std::move(dashboard_host)), api_(api), dashboard_(dashboard), proxy_(proxy) {}

  asio::awaitable<void> Serve(net::http::Request& req, net::http::ResponseWriter& w) override;

 private:
  std::string dashboard_host_;
  net::http::Handler& api_;
  net::http::Handler& dashboard_;
  net::http::Handler& proxy_;
};

}  // namespace kestle::app
