#include "net/server/server.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "common/memory.hpp"
#include "net/server/h1_connection.hpp"
#include "net/server/h2_connection.hpp"
#include "net/server/plain_stream.hpp"
#include "net/server/watchdog.hpp"
#include "net/server/wire.hpp"
#include "net/ssl/tls_stream.hpp"

namespace kestle::net::server {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A connection's stream together with its registration, so that the server
// can close it for as long as it exists (also after a protocol switch).
template <class S>
struct Tracked {
  template <class... Args>
  explicit Tracked(Args&&... args) : stream(std::forward<Args>(args)...) {}
  S stream;
  std::unique_ptr<Server::Registration> registration;
};

template <class S, class... Args>
std::shared_ptr<S> makeTracked(Server& server, const asio::any_io_executor& executor, Args&&... args) {
  auto holder = std::make_shared<Tracked<S>>(std::forward<Args>(args)...);
  std::shared_ptr<S> stream(holder, &holder->stream);
  std::weak_ptr<S> weak = stream;
  holder->registration = server.Track([weak, executor] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) s->Close();
    });
  });
  return stream;
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

asio::awaitable<void> handleConnection(std::shared_ptr<Server> server, http::Handler& handler,
                                       asio::ip::tcp::socket socket, asio::ip::tcp::endpoint remote) {
  std::string remote_addr = RemoteAddress(remote);
  const asio::any_io_executor executor = socket.get_executor();
  const ConnectionBounds bounds{server->limits(), server->headBudget()};
  // One deadline serves the handshake and then the HTTP/1.1 connection: its
  // timer, already waiting for the handshake's moment, is not set again when
  // the later deadlines are armed (a system call per connection saved). It
  // lives apart from this frame: a parked HTTP/1.1 connection keeps it.
  auto deadline = std::make_unique<Watchdog>(executor);
  if (server->tls() == nullptr) {
    auto stream = makeTracked<PlainStream>(*server, executor, std::move(socket));
    co_await ServeHttp1(std::move(stream), handler, std::move(remote_addr), bounds, std::move(deadline));
    co_return;
  }
  auto stream = makeTracked<ssl::TlsStream>(*server, executor, std::move(socket), server->tls());
  // A client that does not finish its handshake in time is dropped.
  deadline->Arm(bounds.limits.handshake, [stream] { stream->Close(); });
  auto handshake = co_await stream->Handshake();
  deadline->Disarm();
  // Failed handshakes are dropped without a word: the server's own
  // diagnostics are not shown.
  if (!handshake) {
    stream->Close();
    co_return;
  }
  if (stream->Alpn() == "h2") {
    // HTTP/2 keeps deadlines of its own.
    deadline.reset();
    co_await ServeHttp2(std::move(stream), handler, std::move(remote_addr), bounds.limits);
  } else {
    co_await ServeHttp1(std::move(stream), handler, std::move(remote_addr), bounds, std::move(deadline));
  }
}

}  // namespace

Server::Server(net::io::Contexts contexts, http::Handler& handler, ssl::SslCtxPtr tls, const Limits& limits)
    : contexts_(std::move(contexts)),
      handler_(handler),
      tls_(std::move(tls)),
      limits_(limits),
      head_budget_(limits.head_budget),
      strand_(asio::make_strand(contexts_.Home())),
      acceptor_(strand_) {}

Result<std::shared_ptr<Server>> Server::Listen(net::io::Contexts contexts, const asio::ip::tcp::endpoint& endpoint,
                                               http::Handler& handler, ssl::SslCtxPtr tls, const Limits& limits) {
  contexts.OpenReactors();
  std::shared_ptr<Server> server(new Server(std::move(contexts), handler, std::move(tls), limits));
  boost::system::error_code ec;
  auto& acceptor = server->acceptor_;
  const auto where = [&](std::string_view op) {
    return Error(ec.message())
        .Wrap(fmt::format("{} tcp {}", op, JoinHostPort(endpoint.address().to_string(), endpoint.port())));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Fail(where("listen"));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.bind(endpoint, ec);
  if (ec) return Fail(where("listen"));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(where("listen"));
  server->local_ = acceptor.local_endpoint(ec);
  return server;
}

void Server::Serve(std::function<void(const Error&)> on_error, std::function<void(std::string_view)> on_notice) {
  asio::co_spawn(strand_, acceptLoop(shared_from_this(), std::move(on_error), std::move(on_notice)), asio::detached);
}

asio::awaitable<void> Server::acceptLoop(std::shared_ptr<Server> self, std::function<void(const Error&)> on_error,
                                         std::function<void(std::string_view)> on_notice) {
  auto backoff = std::chrono::milliseconds(5);
  // Temporary failures in the current burst: only its first and its end
  // are reported, not every retry.
  std::uint64_t failures = 0;
  for (;;) {
    // The accepted socket is registered with the context that will serve
    // it, so its connection never leaves that context's thread.
    asio::any_io_executor connection_executor = contexts_.NextConnection();
    // The peer's address comes with the accept (no getpeername per connection).
    asio::ip::tcp::endpoint remote;
    auto [ec, socket] = co_await acceptor_.async_accept(connection_executor, remote, kTuple);
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
    }
    if (ec) {
      if (temporaryAcceptError(ec)) {
        if (failures++ == 0 && on_notice) {
          on_notice(fmt::format("accept failed: {}; retrying with pauses of up to 1 s", ec.message()));
        }
        // Out of descriptors or similar: wait a little and keep serving.
        asio::steady_timer timer(strand_, backoff);
        co_await timer.async_wait(kTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      if (on_error) on_error(Error(ec.message()));
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    if (failures > 0) {
      if (on_notice) on_notice(fmt::format("accepting again after {} failed attempts", failures));
      failures = 0;
    }
    asio::co_spawn(connection_executor, handleConnection(self, handler_, std::move(socket), remote), asio::detached);
  }
}

void Server::Close() {
  std::unordered_map<std::uint64_t, std::function<void()>> open;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    open.swap(connections_);
  }
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
  for (auto& [id, close] : open) close();
}

std::size_t Server::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

std::unique_ptr<Server::Registration> Server::Track(std::function<void()> close) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    close();
    return std::make_unique<Registration>(shared_from_this(), 0);
  }
  const std::uint64_t id = next_id_++;
  connections_.emplace(id, std::move(close));
  if (connections_.size() > peak_) {
    peak_ = connections_.size();
    draining_ = false;
  }
  lock.unlock();
  return std::make_unique<Registration>(shared_from_this(), id);
}

Server::Registration::~Registration() {
  if (id_ == 0) return;
  bool trim = false;
  {
    std::lock_guard lock(server_->mu_);
    auto& server = *server_;
    server.connections_.erase(id_);
    const std::size_t now = server.connections_.size();
    // After a spike the allocator keeps the freed connection state (TLS
    // objects, buffers) for reuse: each time the count has halved from a
    // peak of some size, down to none, the free memory goes back to the
    // system at once (a few heap walks per spike). What is freed after the
    // last of these goes back with the allocator's own decay.
    if (now * 2 <= server.peak_ && (server.draining_ || server.peak_ - now >= kTrimMargin)) {
      trim = true;
      server.peak_ = now;
      server.draining_ = now > 0;
    }
  }
  if (trim) ReleaseFreeMemory();
}

Result<asio::ip::tcp::endpoint> ParseListenAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port", address);
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535) {
    return Failf("address {}: invalid port", address);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return asio::ip::tcp::endpoint(asio::ip::tcp::v6(), static_cast<unsigned short>(port));
  boost::system::error_code parse_error;
  const auto ip = asio::ip::make_address(std::string(host), parse_error);
  if (!parse_error) return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));
  asio::io_context ioc;
  asio::ip::tcp::resolver resolver(ioc);
  boost::system::error_code resolve_error;
  auto results = resolver.resolve(std::string(host), std::string(port_text), resolve_error);
  if (resolve_error || results.empty()) {
    return Fail(Error(resolve_error ? resolve_error.message() : "no address").Wrap(fmt::format("lookup {}", host)));
  }
  return results.begin()->endpoint();
}

}  // namespace kestle::net::server
