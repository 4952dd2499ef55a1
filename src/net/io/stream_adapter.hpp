#pragma once

#include <utility>

#include "net/io/stream.hpp"

namespace kestle::net::io {

/// Any connection type with `ReadSome`, `WriteAll` and `Close` of the same
/// shape as `Stream`'s, owned in place and offered as a `Stream`, so that it
/// can be joined to another connection.
template <class S>
class StreamAdapter final : public Stream {
 public:
  template <class... Args>
  explicit StreamAdapter(Args&&... args) : stream_(std::forward<Args>(args)...) {}
  StreamAdapter(const StreamAdapter&) = delete;
  StreamAdapter& operator=(const StreamAdapter&) = delete;

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer) override { return stream_.ReadSome(buffer); }
  asio::awaitable<Result<void>> WriteAll(std::span<const char> bytes) override { return stream_.WriteAll(bytes); }
  void Close() override { stream_.Close(); }

  S& get() { return stream_; }

 private:
  S stream_;
};

}  // namespace kestle::net::io
