#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "common/asio.hpp"
#include "server/client_hello.hpp"

namespace kestle::server {

/// The opening bytes of a raw TCP connection, read before deciding where the
/// connection goes and replayed afterwards. Owns one buffer of
/// `kPeekBufferSize` bytes; what `Bytes` shows stays valid while the object
/// lives. Used by one connection's coroutine at a time.
class Peek {
 public:
  Peek() : buffer_(std::make_unique<char[]>(kPeekBufferSize)) {}

  /// The bytes read and not consumed.
  std::string_view Bytes() const { return {buffer_.get(), size_}; }

  /// Drops the first `n` bytes (a request answered before the ClientHello);
  /// the rest moves to the front.
  void Consume(std::size_t n);

  /// Reads from `socket` at least once when nothing is held, then again while
  /// `wants_more` is true for the bytes held and the buffer has room, until
  /// `deadline`. False when a read fails, the stream ends or the deadline
  /// passes: the caller closes the connection.
  asio::awaitable<bool> ReadFrom(asio::ip::tcp::socket& socket, bool (*wants_more)(std::string_view),
                                 std::chrono::steady_clock::time_point deadline);

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;
};

/// The wish of both raw-TCP front ends: a ClientHello still arriving.
inline bool WantsClientHello(std::string_view bytes) { return ClientHelloIncomplete(bytes); }

}  // namespace kestle::server
