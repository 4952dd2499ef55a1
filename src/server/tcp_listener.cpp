/*
 * Opens listening TCP sockets and runs their accept loops. `ListenTCP` builds the acceptor on a
 * strand of the home context. `ServeConnections` registers a close on stop and spawns `acceptLoop`
 * on that same strand. Each accepted socket is bound to the next connection executor, and its
 * handler runs there detached. Stopping posts a close to the strand; this completes the pending
 * accept, and the loop returns once it sees `stop` fired.
 */
#include "server/tcp_listener.hpp"

#include <algorithm>
#include <chrono>

namespace kestle::server {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> acceptLoop(net::io::Contexts contexts, StopSignal& stop, std::shared_ptr<TcpAcceptor> acceptor,
                                 ConnectionHandler handler, std::function<void(const Error&)> on_error) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds pause = 5ms;
  for (;;) {
    auto executor = contexts.NextConnection();
    // Accepting onto `executor` makes the new socket belong to the connection's context, not the
    // acceptor's.
    auto [ec, socket] = co_await acceptor->async_accept(executor, kTuple);
    // Checked before `ec` so that the abort caused by the stop's close is not reported as an
    // error.
    if (stop.Fired()) co_return;
    if (ec) {
      if (on_error) on_error(Error(ec.message()));
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      co_await timer.async_wait(kTuple);
      // The pause doubles on each repeated error, 5, 10, 20 and so on up to 640 ms, after which
      // 1280 is capped to 1 s.
      pause = std::min(pause * 2, std::chrono::milliseconds(1s));
      continue;
    }
    pause = 5ms;
    asio::co_spawn(executor, handler(std::move(socket)), asio::detached);
  }
}

}  // namespace

Result<std::shared_ptr<TcpAcceptor>> ListenTCP(asio::io_context& ioc, const asio::ip::tcp::endpoint& endpoint,
                                               const std::string& shown) {
  auto acceptor = std::make_shared<TcpAcceptor>(asio::make_strand(ioc));
  boost::system::error_code ec;
  asio::ip::tcp::endpoint where = endpoint;
  acceptor->open(where.protocol(), ec);
  // A host without IPv6 cannot open the `::` socket, so it listens on IPv4 at the same port
  // instead.
  if (ec == asio::error::address_family_not_supported && where.address().is_v6() && where.address().is_unspecified()) {
    where = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), where.port());
    acceptor->open(where.protocol(), ec);
  }
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && where.address().is_v6() && where.address().is_unspecified()) {
    // This turns off IPv6-only mode so the `::` socket also accepts IPv4 clients.
    acceptor->set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) acceptor->bind(where, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen tcp {}: {}", shown, ec.message());
  return acceptor;
}

void ServeConnections(net::io::Contexts contexts, StopSignal& stop, std::shared_ptr<TcpAcceptor> acceptor,
                      ConnectionHandler handler, std::function<void(const Error&)> on_error) {
  contexts.OpenReactors();
  // The close runs on the acceptor's strand, where the accept loop waits.
  stop.OnStop([acceptor] {
    // The acceptor is used only on its strand, so the close runs there, between accept
    // completions.
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });
  asio::co_spawn(acceptor->get_executor(),
                 acceptLoop(std::move(contexts), stop, acceptor, std::move(handler), std::move(on_error)),
                 asio::detached);
}

}  // namespace kestle::server
