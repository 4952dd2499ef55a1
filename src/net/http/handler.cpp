#include "net/http/handler.hpp"

#include <array>

namespace kestle::net::http {

asio::awaitable<void> WritePlainError(ResponseWriter& w, int status, std::string_view message) {
  Fields& h = w.Header();
  h.Remove("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  h.Set("Content-Length", std::to_string(body.size()));
  if (!(co_await w.WriteHeader(status))) co_return;
  if (!(co_await w.Write(body))) co_return;
  co_await w.Finish();
}

asio::awaitable<Result<void>> Drain(BodyReader& body) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto n = co_await body.Read(buffer);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Result<void>{};
  }
}

}  // namespace kestle::net::http
