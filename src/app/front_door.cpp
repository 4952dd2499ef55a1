#include "app/front_door.hpp"

namespace kestle::app {

bool FrontDoor::IsAPIRequest(std::string_view path) {
  return path == "/api/self" || path == "/api/stats" || path == "/api/health" || path == "/api/requests" ||
         path == "/api/topology";
}

asio::awaitable<void> FrontDoor::Serve(net::http::Request& req, net::http::ResponseWriter& w) {
  if (req.HostName() != dashboard_host_) {
    co_await proxy_.Serve(req, w);
    co_return;
  }
  net::http::Handler* target = (IsAPIRequest(req.path) || req.method == "OPTIONS") ? api_ : dashboard_;
  if (target == nullptr) {
    co_await net::http::WritePlainError(w, 404, "404 page not found");
    co_return;
  }
  co_await target->Serve(req, w);
}

}  // namespace kestle::app
