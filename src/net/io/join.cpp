#include "net/io/stream.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kestle::net::io {
namespace {

// Copies one direction until its source ends or either side fails, then
// closes the destination so that the other direction ends too.
asio::awaitable<void> copy(Stream& from, Stream& to) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto n = co_await from.ReadSome(buffer);
    if (!n || *n == 0) break;
    const auto written = co_await to.WriteAll(std::span<const char>(buffer.data(), *n));
    if (!written) break;
  }
  to.Close();
  from.Close();
}

}  // namespace

asio::awaitable<void> Join(Stream& a, Stream& b) {
  // Two coroutines, not `||`: one direction must keep running until the
  // close made by the other one reaches it.
  using namespace asio::experimental::awaitable_operators;
  co_await (copy(a, b) && copy(b, a));
}

}  // namespace kestle::net::io
