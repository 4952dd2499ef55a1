#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace kestle::net::server {

/// A plain TCP connection with the interface of `ssl::TlsStream`, so that the
/// same connection code serves both.
class PlainStream {
 public:
  explicit PlainStream(asio::ip::tcp::socket socket);
  PlainStream(const PlainStream&) = delete;
  PlainStream& operator=(const PlainStream&) = delete;

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer);
  asio::awaitable<Result<void>> WriteAll(std::span<const char> bytes);
  bool ReadableNow() const { return false; }
  std::optional<Result<std::size_t>> TryRead(std::span<char> buffer);
  void ShutdownSend();
  void CloseCleanly() { Close(); }
  void Close();
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace kestle::net::server
