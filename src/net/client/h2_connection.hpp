#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "net/client/upstream_stream.hpp"
#include "net/h2/session.hpp"
#include "net/http/transport.hpp"

namespace kestle::net::client {

/// One HTTP/2 client connection to an upstream (over TLS after ALPN "h2", or
/// cleartext with prior knowledge), carrying many requests at once.
///
/// The connection's reader and writer run on a strand of their own; requests
/// come from any strand. One mutex guards the nghttp2 session and the state of
/// every stream, and is never held across a suspension. nghttp2 callbacks only
/// record state and wake the waiting request.
class H2Connection final : public std::enable_shared_from_this<H2Connection>, private h2::Events {
 public:
  struct Settings {
    /// Closed (with GOAWAY) after this long without a stream in flight.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
    /// Receive windows: how much an upstream may send before we pass bytes on.
    std::uint32_t stream_window = 1 << 20;
    std::int32_t connection_window = 16 << 20;
  };

  /// Takes over a connected stream, queues the preface and starts the I/O
  /// coroutines on a strand of `executor`.
  static Result<std::shared_ptr<H2Connection>> Start(const asio::any_io_executor& executor,
                                                     std::unique_ptr<UpstreamStream> stream, Settings settings);
  ~H2Connection() override;
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  /// Whether a new request may be sent now: open, no GOAWAY either way, and
  /// fewer streams in flight than the upstream allows.
  bool Usable() const;
  /// Whether the connection is still open.
  bool Alive() const;

  /// Sends one request and waits for the response head (1xx heads skipped).
  /// The request body is pumped by a child coroutine while the response
  /// streams; `req.body` may be read until the response body's `Read`
  /// returned 0 or an error, or its `Close` returned. Cancellation of the
  /// caller resets the stream. `retryable` is set when the upstream refused
  /// the stream (or the connection could take no more) before anything of the
  /// request was consumed, so it may be sent over another connection.
  asio::awaitable<Result<http::UpstreamResponse>> RoundTrip(http::UpstreamRequest& req, bool& retryable);

  /// Sends GOAWAY and closes; requests in flight fail.
  void Shutdown();

 private:
  struct Stream;
  struct RequestHead;
  class Body;
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  H2Connection(const asio::any_io_executor& executor, std::unique_ptr<UpstreamStream> stream, Settings settings);

  int OnBeginHeaders(const nghttp2_frame& frame) noexcept override;
  int OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) noexcept override;
  int OnFrameRecv(const nghttp2_frame& frame) noexcept override;
  int OnDataChunk(std::int32_t stream_id, std::span<const std::uint8_t> data) noexcept override;
  int OnStreamClose(std::int32_t stream_id, std::uint32_t error_code) noexcept override;
  ssize_t OnReadData(std::int32_t stream_id, std::span<std::uint8_t> buffer, std::uint32_t& flags) noexcept override;

  // The steps of `RoundTrip`: the header block (failing on fields that must
  // not or cannot be sent), the stream's submission, and the wait for the
  // response head.
  static Result<void> buildRequestHead(const http::UpstreamRequest& req, RequestHead& head);
  Result<void> submit(const std::shared_ptr<Stream>& stream, std::span<const h2::HeaderRef> headers, bool has_body,
                      bool& retryable);
  asio::awaitable<Result<void>> awaitHead(Stream& stream, Body& body, bool has_body, bool& retryable);

  Stream* findLocked(std::int32_t id) const;
  bool usableLocked() const;
  // Work the callbacks left for after the session call returned.
  void afterSessionCallLocked();
  void signalWrite();
  void fail(const Error& error);
  // Resets a stream the request gave up on and returns its unread bytes to the windows.
  void abandon(Stream& stream);
  asio::awaitable<void> readLoop(std::shared_ptr<H2Connection> self);
  asio::awaitable<void> writeLoop(std::shared_ptr<H2Connection> self);
  static asio::awaitable<void> pump(std::shared_ptr<H2Connection> self, std::shared_ptr<Stream> stream,
                                    http::BodyReader* body);

  const Settings settings_;
  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<UpstreamStream> stream_;
  Signal write_wake_;
  asio::steady_timer idle_timer_;

  mutable std::mutex mu_;
  std::unique_ptr<h2::Session> session_;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::pair<std::int32_t, std::size_t>> pending_consume_;
  std::vector<std::int32_t> pending_trailers_;
  bool alive_ = true;
  bool closing_ = false;
  bool goaway_ = false;
};

}  // namespace kestle::net::client
