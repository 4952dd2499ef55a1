/*
 * Forwards a raw client connection to a TCP endpoint, replaying the peeked bytes ahead of the live
 * stream and then relaying both directions.
 */
#include "server/pipe.hpp"

#include "net/io/stream_adapter.hpp"
#include "net/server/plain_stream.hpp"

namespace kestle::server {

asio::awaitable<void> PipeToTarget(asio::ip::tcp::socket client, std::string_view peeked,
                                   asio::ip::tcp::endpoint target) {
  using Side = net::io::StreamAdapter<net::server::PlainStream>;
  asio::ip::tcp::socket upstream(client.get_executor());
  auto [ec] = co_await upstream.async_connect(target, asio::as_tuple(asio::use_awaitable));
  // The client is wrapped before the connect result is checked, so that a failed connect closes it
  // through the adapter.
  Side client_side(std::move(client));
  if (ec) {
    client_side.Close();
    co_return;
  }
  Side target_side(std::move(upstream));
  // The peeked bytes go first, so the target sees the stream from its start.
  const auto sent = co_await target_side.WriteAll({peeked.data(), peeked.size()});
  if (!sent) {
    target_side.Close();
    client_side.Close();
    co_return;
  }
  co_await net::io::Join(client_side, target_side);
}

}  // namespace kestle::server
