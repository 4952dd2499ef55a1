#include "app/front_door.hpp"

#include "api/handler.hpp"

namespace kestle::app {

asio::awaitable<void> FrontDoor::Serve(net::http::Request& req, net::http::ResponseWriter& w) {
  // The host is compared byte for byte, without lower-casing or removing a
  // trailing dot: anything else is some other site's name.
  if (req.HostName() != dashboard_host_) {
    co_await proxy_.Serve(req, w);
  } else if (api::Handler::IsAPIRequest(req.path) || req.method == "OPTIONS") {
    co_await api_.Serve(req, w);
  } else {
    co_await dashboard_.Serve(req, w);
  }
}

}  // namespace kestle::app
