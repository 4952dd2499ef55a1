/*
 * Waits for readability by peeking one byte, which stays unread.
 */
#include "net/io/readiness.hpp"

namespace kestle::net::io {

asio::awaitable<boost::system::error_code> WaitReadable(asio::ip::tcp::socket& socket) {
  char byte = 0;
  auto [ec, n] = co_await socket.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek,
                                               asio::as_tuple(asio::use_awaitable));
  (void)n;
  // Only a cancelled or closed socket is reported; other errors are left for the following read.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return ec;
  co_return boost::system::error_code{};
}

}  // namespace kestle::net::io
