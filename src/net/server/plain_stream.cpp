/*
 * Wraps a TCP socket in coroutine reads and writes that return Result: end of stream becomes a
 * zero-byte read, and other errors become failures carrying the system's message.
 */
#include "net/server/plain_stream.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kestle::net::server {
namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

PlainStream::PlainStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ignored;
  // Disables Nagle's delay so small responses go out at once; a failure to set it is ignored.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<Result<std::size_t>> PlainStream::ReadSome(std::span<char> buffer) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
  // A zero count tells callers the peer has closed its side.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return Fail(ec.message());
  co_return n;
}

std::optional<Result<std::size_t>> PlainStream::TryRead(std::span<char> buffer) {
  // A non-blocking recv on the native handle, bypassing asio; a return of 0 also means the peer
  // closed.
  const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n >= 0) return Result<std::size_t>(static_cast<std::size_t>(n));
  // Nothing available yet (or interrupted): nullopt rather than a failure.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  return Result<std::size_t>(Fail(std::strerror(errno)));
}

asio::awaitable<Result<void>> PlainStream::WriteAll(std::span<const char> bytes) {
  // async_write keeps sending until every byte is written or an error occurs.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple);
  if (ec) co_return Fail(ec.message());
  co_return Result<void>{};
}

void PlainStream::ShutdownSend() {
  boost::system::error_code ignored;
  // Half-closes: reads can still arrive after this.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void PlainStream::Close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace kestle::net::server
