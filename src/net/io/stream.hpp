#pragma once

#include <cstddef>
#include <span>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace kestle::net::io {

/// A connected byte stream (plain TCP, TLS, or a stream with replayed bytes in
/// front), used where a connection is handed over whole: a protocol switch
/// joins two of them byte for byte. Each method is called from the owning
/// connection's coroutines; at most one read and one write are outstanding.
class Stream {
 public:
  virtual ~Stream() = default;

  /// Reads at least one byte; 0 means the peer closed its side. Errors are
  /// values (operation_aborted when cancelled).
  virtual asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer) = 0;

  /// Writes all bytes.
  virtual asio::awaitable<Result<void>> WriteAll(std::span<const char> bytes) = 0;

  /// Closes the connection at once (no TLS close_notify wait); pending
  /// operations end with an error. Safe to call more than once.
  virtual void Close() = 0;
};

/// Copies bytes both ways until either side ends, then closes both: when one
/// direction ends, the stream it was writing to is closed completely and the
/// other direction ends on its next read or write. Returns when both
/// directions have ended.
asio::awaitable<void> Join(Stream& a, Stream& b);

}  // namespace kestle::net::io
