#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "net/io/contexts.hpp"

namespace kestle::server {

using TcpAcceptor = asio::ip::tcp::acceptor;

/// Opens a listening TCP socket on `endpoint` (address reuse on). An
/// unspecified IPv6 address listens on IPv6 and IPv4 alike, and on IPv4 alone
/// where the machine has no IPv6. `shown` is the address as errors show it.
/// Error: "listen tcp <shown>: <reason>".
Result<std::shared_ptr<TcpAcceptor>> ListenTCP(asio::io_context& ioc, const asio::ip::tcp::endpoint& endpoint,
                                               const std::string& shown);

/// What a raw TCP listener does with each accepted connection: runs on an
/// executor of its own (`Contexts::NextConnection`), owns the socket.
using ConnectionHandler = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

/// Accepts connections on `acceptor` until `stop` fires, which closes the
/// listener at once (open connections stay). Each connection gets the next of
/// `contexts` in turn and a coroutine running `handler` there. An accept
/// error while running is given to
/// `on_error` (when set), and accepting goes on after a pause that grows from
/// 5 ms to 1 s while errors repeat, so that running out of descriptors does
/// not turn into a busy loop.
void ServeConnections(net::io::Contexts contexts, StopSignal& stop, std::shared_ptr<TcpAcceptor> acceptor,
                      ConnectionHandler handler, std::function<void(const Error&)> on_error = {});

}  // namespace kestle::server
