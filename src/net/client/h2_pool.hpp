#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/string_map.hpp"
#include "net/client/h2_connection.hpp"

namespace kestle::net::client {

/// HTTP/2 connections per upstream key ("scheme://host:port"). A request uses
/// the first connection of its key that can take one more stream; a new
/// connection is made only when none can. Connections close themselves after
/// their idle time and are forgotten here once closed. Safe from any thread.
class H2Pool {
 public:
  using Dialer = std::function<asio::awaitable<Result<std::shared_ptr<H2Connection>>>()>;

  /// A connection of `key` that can take a request now, or null.
  std::shared_ptr<H2Connection> Find(std::string_view key);

  /// Adds a connection made elsewhere (an https dial that chose h2 in ALPN).
  void Add(std::string_view key, std::shared_ptr<H2Connection> connection);

  /// A usable connection of `key`, dialled through `dial` when there is none.
  /// Only one dial per key runs at a time; concurrent callers wait for it and
  /// then share its connection. The wait ends with the caller's cancellation.
  asio::awaitable<Result<std::shared_ptr<H2Connection>>> Get(std::string_view key, const Dialer& dial);

  /// Sends GOAWAY on every connection and forgets them.
  void Shutdown();

  /// Open connections held (for tests and diagnostics).
  std::size_t Size(std::string_view key) const;

 private:
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::shared_ptr<H2Connection> findLocked(std::string_view key);

  mutable std::mutex mu_;
  StringMap<std::vector<std::shared_ptr<H2Connection>>> connections_;
  // Keys with a dial in progress; the channel is closed when it ends.
  StringMap<std::shared_ptr<Signal>> dialing_;
};

}  // namespace kestle::net::client
