#include "server/peek.hpp"

#include <algorithm>
#include <cstring>

#include "net/server/watchdog.hpp"

namespace kestle::server {

void Peek::Consume(std::size_t n) {
  n = std::min(n, size_);
  std::memmove(buffer_.get(), buffer_.get() + n, size_ - n);
  size_ -= n;
}

asio::awaitable<bool> Peek::ReadFrom(asio::ip::tcp::socket& socket, bool (*wants_more)(std::string_view),
                                     std::chrono::steady_clock::time_point deadline) {
  // A client that never completes its ClientHello would hold the connection
  // for ever: the pending read is cancelled at the deadline.
  net::server::Watchdog watchdog(socket.get_executor());
  watchdog.Arm(deadline - std::chrono::steady_clock::now(), [&socket] {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  // One read often holds only part of a large ClientHello (post-quantum key
  // shares exceed one TCP segment), so the record is read until its declared
  // length has arrived.
  while (size_ == 0 || (size_ < kPeekBufferSize && wants_more(Bytes()))) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer_.get() + size_, kPeekBufferSize - size_),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0 || watchdog.Fired()) co_return false;
    size_ += n;
  }
  co_return true;
}

}  // namespace kestle::server
