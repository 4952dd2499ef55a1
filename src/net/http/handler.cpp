/*
 * Runs handlers with cancellation delivered as error values, and writes complete plain-text
 * answers, stopping at the first step that fails.
 */
#include "net/http/handler.hpp"

namespace kestle::net::http {

asio::awaitable<void> WritePlainError(ResponseWriter& w, int status, std::string_view message) {
  Fields& h = w.Header();
  // Removed first so that no length the handler set stays beside the body's own.
  h.Remove("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  // For "Not Found" the body is 10 bytes: nine plus the line feed.
  h.Set("Content-Length", std::to_string(body.size()));
  const auto headed = co_await w.WriteHeader(status);
  if (!headed) co_return;
  const auto written = co_await w.Write(body);
  if (!written) co_return;
  co_await w.Finish();
}

asio::awaitable<bool> InvokeHandler(Handler& handler, Request& req, ResponseWriter& w) {
  // Turned off before the handler starts, so operations it awaits end with operation_aborted
  // instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await handler.Serve(req, w);
  } catch (...) {
    // Any exception the handler throws ends here as false.
    co_return false;
  }
  co_return true;
}

}  // namespace kestle::net::http
