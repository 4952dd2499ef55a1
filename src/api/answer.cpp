#include "api/answer.hpp"

#include <string>

namespace kestle::api {

asio::awaitable<void> WriteAnswer(net::http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Length", std::to_string(body.size()));
  // Each result is named: g++ 12 miscompiles a co_await in the branch of an
  // `if` whose condition holds another co_await.
  const auto head = co_await w.WriteHeader(status);
  if (!head) co_return;
  if (!body.empty()) {
    const auto written = co_await w.Write(body);
    if (!written) co_return;
  }
  co_await w.Finish();
}

}  // namespace kestle::api
