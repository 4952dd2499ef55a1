/*
 * Runs many HTTP/2 requests at once over one upstream connection, with an nghttp2 session kept
 * behind `mu_`. `RoundTrip` builds the header block and submits a stream under the lock. It then
 * starts a child pump that copies the request body into the stream's send buffer, and waits on the
 * stream's `wake` channel for the response head. The returned `Body` drains the response bytes
 * that the callbacks appended. `readLoop` feeds socket bytes to `Session::Receive` and `writeLoop`
 * drains `Session::Send` to the socket; each runs `afterSessionCallLocked` before releasing the
 * lock. Any I/O or session failure goes through `fail`, which marks every stream closed with the
 * error and wakes its reader and pump.
 */
#include "net/client/h2_connection.hpp"

#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/text.hpp"
#include "net/client/child_task.hpp"
#include "net/h2/header_block.hpp"
#include "net/http/hop_by_hop.hpp"
#include "net/http/host_port.hpp"

namespace kestle::net::client {
namespace {

// Counted in `OnHeader` as name plus value plus 32 per field, separately for the head and for the
// trailers. It is also given to the session as its maximum header list size.
constexpr std::size_t kMaxHeaderList = 1 << 20;  // response head or trailers, decoded
// `writeLoop` asks `Send` for at most this many bytes per call, and calls it a second time only
// when the first call returned less.
constexpr std::size_t kWriteLimit = 64 * 1024;   // bytes gathered per socket write
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kPumpChunk = 16 * 1024;        // request body bytes per read from the client
// The pump checks for room before it reads, so one read of up to kPumpChunk can leave just under
// 80 KiB of unsent bytes queued.
constexpr std::size_t kSendBufferLimit = 64 * 1024;  // request body bytes queued per stream

// Cancellation and channel errors come back as an `ec` value instead of an exception, which the
// wait loops below test.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A list of values as the error texts show them: ["a" "b"].
std::string quotedList(const std::vector<std::string_view>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(values[i]);
  }
  return out + "]";
}

// Fields a request or its trailers may carry over HTTP/2. Host and
// Content-Length are not copied: the pseudo-headers and the declared body
// length say what they would.
bool sendable(std::string_view name, std::string_view value) {
  using http::Fields;
  if (Fields::NameEquals(name, "Host") || Fields::NameEquals(name, "Content-Length")) return false;
  return http::AllowedInHttp2(name, value);
}

}  // namespace

// The header block of one request, with the texts it refers to.
struct H2Connection::RequestHead {
  // `authority` and `length` are kept beside `block` because the block is built from views of
  // their text.
  std::string authority;
  std::string length;
  h2::HeaderBlock block;
};

// Per-request state shared by the callbacks, the response `Body` and the pump, always accessed
// under `mu_`. It is held by shared_ptr, so it outlives its removal from `streams_` in
// `OnStreamClose` or `fail`.
struct H2Connection::Stream {
  // Both channels have capacity 1, so `Wake` and `WakeSender` never block a callback, and repeated
  // signals coalesce into one pending wakeup.
  explicit Stream(const asio::any_io_executor& executor) : wake(executor, 1), send_wake(executor, 1) {}

  std::int32_t id = 0;
  // Response side, filled by the callbacks.
  int status = 0;
  http::Fields headers;
  http::Fields trailers;
  // Reset when an interim head is dropped and when the final head completes, so trailers get their
  // own kMaxHeaderList budget.
  std::size_t header_bytes = 0;
  bool head_done = false;
  bool end = false;
  bool closed = false;
  // Set only for REFUSED_STREAM before the final head; `awaitHead` turns it into `retryable`.
  bool refused = false;
  // Once set, `OnDataChunk` credits arriving DATA back to the windows instead of storing it.
  bool abandoned = false;
  std::optional<Error> error;
  std::string body;
  std::size_t body_pos = 0;
  // Request side, filled by the pump and drained by the data provider.
  std::string send;
  std::size_t send_pos = 0;
  bool send_eof = false;
  // Set when `OnReadData` deferred the stream for lack of bytes; the pump must call `ResumeData`
  // after its next append, EOF or error.
  bool send_deferred = false;
  http::Fields send_trailers;

  Signal wake;       // the request's reader: head, body bytes, end or error arrived
  Signal send_wake;  // the pump: room in `send`, or the stream closed

  void Wake() { wake.try_send(boost::system::error_code{}); }
  void WakeSender() { send_wake.try_send(boost::system::error_code{}); }
};

// The response body of one stream. Owns the request body pump, which it
// stops and joins before it reports the end, an error or a close.
class H2Connection::Body final : public http::BodyReader {
 public:
  Body(std::shared_ptr<H2Connection> connection, std::shared_ptr<Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}
  // A Body dropped before the end, an error or `Close` still resets the stream and frees its
  // unread window bytes.
  ~Body() override {
    if (!done_) connection_->abandon(*stream_);
  }

  ChildTask& pump() { return pump_; }

  // Copies buffered bytes under the lock and returns window credit for exactly the bytes handed
  // out. If nothing is buffered, it reports the end or the stream's error, or waits on `wake`.
  // Example: 100 bytes buffered and a 64-byte buffer give 64 with body_pos 64; the next call
  // returns 36 and clears `body`.
  asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override {
    if (failed_) co_return Fail(*failed_);
    if (done_) co_return std::size_t{0};
    auto& c = *connection_;
    auto& s = *stream_;
    for (;;) {
      std::size_t copied = 0;
      bool finished = false;
      bool want_write = false;
      std::optional<Error> error;
      {
        std::lock_guard lock(c.mu_);
        // Buffered bytes are handed out before the end or an error is reported, so data that
        // arrived before a reset or END_STREAM is still delivered.
        if (s.body_pos < s.body.size()) {
          copied = std::min(buffer.size(), s.body.size() - s.body_pos);
          std::memcpy(buffer.data(), s.body.data() + s.body_pos, copied);
          s.body_pos += copied;
          if (s.body_pos == s.body.size()) {
            s.body.clear();
            s.body_pos = 0;
          }
          // The bytes are on their way to the client: open the windows again.
          c.session_->Consume(s.id, copied);
          // `Consume` may queue WINDOW_UPDATE frames; `want_write` is read under the lock and
          // acted on after it, so the writer is woken only when needed.
          want_write = c.session_->WantWrite();
        } else if (s.end) {
          finished = true;
        } else if (s.error) {
          error = s.error;
        }
      }
      if (copied > 0) {
        if (want_write) c.signalWrite();
        co_return copied;
      }
      if (finished) {
        done_ = true;
        // The upstream answered in full; a body it did not wait for is not sent on.
        pump_.Cancel();
        co_await pump_.Join();
        co_return std::size_t{0};
      }
      if (error) co_return co_await fail(std::move(*error));
      // An `ec` means this wait was cancelled; the stream is abandoned and the pump joined before
      // the error returns.
      auto [ec] = co_await s.wake.async_receive(kAsTuple);
      if (ec) co_return co_await fail(Error("http2: request canceled"));
    }
  }

  const http::Fields& Trailers() const override { return stream_->trailers; }

  // True exactly when `Read` would return without waiting.
  bool Ready() const override {
    if (done_ || failed_) return true;
    std::lock_guard lock(connection_->mu_);
    return stream_->body_pos < stream_->body.size() || stream_->end || stream_->error;
  }

  asio::awaitable<void> Close() override {
    // `done_` is set before the awaits below, so a second `Close`, or a `Read` after it, returns
    // at once.
    if (done_ || failed_) co_return;
    done_ = true;
    connection_->abandon(*stream_);
    pump_.Cancel();
    co_await pump_.Join();
  }

  // Gives up on the stream (also used while waiting for the head).
  asio::awaitable<Result<std::size_t>> fail(Error error) {
    // Kept so every later `Read` repeats the same error.
    failed_ = std::move(error);
    done_ = true;
    connection_->abandon(*stream_);
    pump_.Cancel();
    co_await pump_.Join();
    co_return Fail(*failed_);
  }

 private:
  std::shared_ptr<H2Connection> connection_;
  std::shared_ptr<Stream> stream_;
  ChildTask pump_;
  bool done_ = false;
  std::optional<Error> failed_;
};

Result<std::shared_ptr<H2Connection>> H2Connection::Start(const asio::any_io_executor& executor,
                                                          std::unique_ptr<UpstreamStream> stream, Settings settings) {
  // The constructor is private, hence `new` instead of make_shared; owning `self` by shared_ptr
  // from here on lets `RoundTrip` use shared_from_this.
  std::shared_ptr<H2Connection> self(new H2Connection(executor, std::move(stream), settings));
  h2::Options options;
  options.initial_window_size = settings.stream_window;
  options.connection_window_size = settings.connection_window;
  options.max_header_list_size = kMaxHeaderList;
  // Window credit goes back only through `Consume`, that is when `Body::Read` hands bytes on or a
  // stream is abandoned, so a slow client throttles the upstream through `stream_window`.
  options.manual_window_update = true;
  auto session = h2::Session::Client(*self, options);
  if (!session) return Fail(session.error());
  self->session_ = std::move(*session);
  // Each loop holds `self`, so the connection lives until both have returned, which they do once
  // `alive_` is false.
  asio::co_spawn(self->strand_, self->readLoop(self), asio::detached);
  asio::co_spawn(self->strand_, self->writeLoop(self), asio::detached);
  return self;
}

H2Connection::H2Connection(const asio::any_io_executor& executor, std::unique_ptr<UpstreamStream> stream,
                           Settings settings)
    : settings_(settings),
      strand_(asio::make_strand(executor)),
      stream_(std::move(stream)),
      write_wake_(strand_, 1),
      idle_timer_(strand_) {}

H2Connection::~H2Connection() = default;

bool H2Connection::Alive() const {
  std::lock_guard lock(mu_);
  return alive_;
}

bool H2Connection::Usable() const {
  std::lock_guard lock(mu_);
  return usableLocked();
}

// Checks run in this order: local state, then nghttp2's verdict (0 means no new request may be
// sent), then the peer's MAX_CONCURRENT_STREAMS against the streams still tracked.
bool H2Connection::usableLocked() const {
  if (!alive_ || closing_ || goaway_) return false;
  if (nghttp2_session_check_request_allowed(session_->get()) == 0) return false;
  const std::uint32_t limit =
      nghttp2_session_get_remote_settings(session_->get(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return streams_.size() < limit;
}

// The caller must hold `mu_`; the callbacks use this directly because they run inside session
// calls made under the lock.
H2Connection::Stream* H2Connection::findLocked(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Connection::signalWrite() { write_wake_.try_send(boost::system::error_code{}); }

int H2Connection::OnBeginHeaders(const nghttp2_frame& frame) noexcept {
  // Pushed streams are refused: a proxy has no one to hand them to.
  if (frame.hd.type == NGHTTP2_PUSH_PROMISE) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  return 0;
}

int H2Connection::OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) noexcept {
  Stream* s = findLocked(frame.hd.stream_id);
  if (s == nullptr) return 0;
  // Example: the field "server: x" adds 6 + 1 + 32 = 39 bytes.
  s->header_bytes += name.size() + value.size() + 32;
  if (s->header_bytes > kMaxHeaderList) {
    // Only the first error is kept; nghttp2 then resets the stream, and `OnStreamClose` leaves
    // this text in place instead of the reset text.
    if (!s->error) s->error = Error("http2: response header list too large");
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (name == ":status") {
    int status = 0;
    // An unparsable status stays 0, which is outside 1xx, so that head is taken as final.
    std::from_chars(value.data(), value.data() + value.size(), status);
    s->status = status;
    return 0;
  }
  // Other pseudo-headers are dropped; regular fields go to `trailers` once the final head is done.
  if (!name.empty() && name.front() == ':') return 0;
  try {
    (s->head_done ? s->trailers : s->headers).Add(name, value);
  } catch (...) {
    // No exception may leave this noexcept callback; CALLBACK_FAILURE makes nghttp2 fail the whole
    // session.
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Connection::OnFrameRecv(const nghttp2_frame& frame) noexcept {
  switch (frame.hd.type) {
    case NGHTTP2_HEADERS: {
      Stream* s = findLocked(frame.hd.stream_id);
      if (s == nullptr) break;
      if (!s->head_done) {
        // Example: a 103 head is discarded with its fields, so they do not mix into the final 200
        // head that follows.
        if (s->status >= 100 && s->status < 200) {
          // An interim answer: forget it and wait for the final head.
          s->headers.clear();
          s->status = 0;
          s->header_bytes = 0;
        } else {
          s->head_done = true;
          s->header_bytes = 0;
        }
      }
      // END_STREAM on an interim head is not taken as the end of the response.
      if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && s->head_done) s->end = true;
      s->Wake();
      break;
    }
    case NGHTTP2_DATA: {
      Stream* s = findLocked(frame.hd.stream_id);
      if (s != nullptr && (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        s->end = true;
        s->Wake();
      }
      break;
    }
    // Only marks the connection: streams already running go on, but `usableLocked` refuses new
    // requests.
    case NGHTTP2_GOAWAY: goaway_ = true; break;
    default: break;
  }
  return 0;
}

int H2Connection::OnDataChunk(std::int32_t stream_id, std::span<const std::uint8_t> data) noexcept {
  Stream* s = findLocked(stream_id);
  // Bytes nobody will read are still credited, once `Receive` has returned, so the connection
  // window does not shrink for them.
  if (s == nullptr || s->abandoned) {
    pending_consume_.emplace_back(stream_id, data.size());
    return 0;
  }
  try {
    s->body.append(reinterpret_cast<const char*>(data.data()), data.size());
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  s->Wake();
  return 0;
}

// Drops the stream from `streams_`; Body and pump keep their shared_ptr. A close with neither the
// end seen nor an error recorded becomes a reset error. It is marked refused only before the final
// head, so only then can the request be retried elsewhere.
int H2Connection::OnStreamClose(std::int32_t stream_id, std::uint32_t error_code) noexcept {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  auto s = std::move(it->second);
  streams_.erase(it);
  s->closed = true;
  if (!s->end && !s->error) {
    if (error_code == NGHTTP2_REFUSED_STREAM && !s->head_done) s->refused = true;
    try {
      s->error =
          Error(fmt::format("http2: stream {} reset by upstream: {}", stream_id, nghttp2_http2_strerror(error_code)));
    } catch (...) {
      s->error = Error("http2: stream reset by upstream");
    }
  }
  s->Wake();
  // Lets a pump waiting for room see `closed` and stop.
  s->WakeSender();
  return 0;
}

// Called by nghttp2 to fill a DATA frame. Example: 10 bytes buffered, `send_eof` set and no
// trailers copies 10 and sets EOF, so this DATA ends the stream. With trailers it also sets
// NO_END_STREAM and queues the id, so `afterSessionCallLocked` submits the trailer block.
ssize_t H2Connection::OnReadData(std::int32_t stream_id, std::span<std::uint8_t> buffer,
                                 std::uint32_t& flags) noexcept {
  Stream* s = findLocked(stream_id);
  // This failure code makes nghttp2 reset just this stream.
  if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(buffer.size(), s->send.size() - s->send_pos);
  if (n > 0) {
    std::memcpy(buffer.data(), s->send.data() + s->send_pos, n);
    s->send_pos += n;
    if (s->send_pos == s->send.size()) {
      s->send.clear();
      s->send_pos = 0;
    }
    s->WakeSender();
  }
  if (s->send.empty() && s->send_eof) {
    flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!s->send_trailers.empty()) {
      // Trailers go in a HEADERS frame submitted once this call returned.
      flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      pending_trailers_.push_back(stream_id);
    }
    return static_cast<ssize_t>(n);
  }
  // No bytes and no EOF: the stream waits until the pump calls `ResumeData`.
  if (n == 0) {
    s->send_deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void H2Connection::afterSessionCallLocked() {
  for (const auto& [id, n] : pending_consume_) session_->Consume(id, n);
  pending_consume_.clear();
  // Trailers can be submitted only after `OnReadData` has returned, which is why the ids are
  // queued there.
  for (const std::int32_t id : pending_trailers_) {
    Stream* s = findLocked(id);
    // A stream that closed in the meantime is skipped.
    if (s == nullptr) continue;
    h2::HeaderBlock block;
    for (const auto& f : s->send_trailers) {
      // Trailer fields that are invalid or not allowed are dropped quietly, while the same fields
      // in the request head fail the request.
      if (http::IsValidFieldValue(f.value) && sendable(f.name, f.value)) block.Add(f.name, f.value);
    }
    session_->SubmitTrailers(id, block.Refs());
  }
  pending_trailers_.clear();
}

void H2Connection::abandon(Stream& s) {
  {
    std::lock_guard lock(mu_);
    s.abandoned = true;
    // Only a submitted stream (id > 0) that is not yet closed is reset, and only while the session
    // lives; the writer is then woken to flush the RST_STREAM and WINDOW_UPDATE.
    if (alive_ && !s.closed && s.id > 0) session_->ResetStream(s.id, NGHTTP2_CANCEL);
    const std::size_t unread = s.body.size() - s.body_pos;
    if (alive_ && unread > 0) session_->Consume(s.id, unread);
    s.body.clear();
    s.body_pos = 0;
  }
  signalWrite();
}

// Only the first call has effect. Streams that had already ended or failed keep their outcome, so
// a complete response still reads as complete. The socket is closed outside the lock, which ends
// the pending read.
void H2Connection::fail(const Error& error) {
  {
    std::lock_guard lock(mu_);
    if (!alive_) return;
    alive_ = false;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      if (!s->end && !s->error) s->error = error;
      s->Wake();
      s->WakeSender();
    }
    streams_.clear();
  }
  stream_->Close();
  signalWrite();
}

// `Terminate` queues GOAWAY; `writeLoop` sends it and then calls `fail` once the session wants
// neither to read nor to write.
void H2Connection::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (!alive_ || closing_) return;
    closing_ = true;
    session_->Terminate(NGHTTP2_NO_ERROR);
  }
  signalWrite();
}

// `self` keeps the connection alive while the loop runs.
asio::awaitable<void> H2Connection::readLoop([[maybe_unused]] std::shared_ptr<H2Connection> self) {
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    auto n = co_await stream_->ReadSome(buffer);
    if (!n) {
      fail(n.error().Wrap("http2: upstream connection lost"));
      co_return;
    }
    // A zero-byte read is EOF from the upstream.
    if (*n == 0) {
      fail(Error("http2: upstream closed the connection"));
      co_return;
    }
    int rv = 0;
    {
      std::lock_guard lock(mu_);
      // `fail` may have run on another path while the read was pending.
      if (!alive_) co_return;
      rv = session_->Receive(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()), *n));
      afterSessionCallLocked();
    }
    if (rv < 0) {
      fail(Error(fmt::format("http2: {}", h2::ErrorText(rv))));
      co_return;
    }
    // Received frames may need answering, for example SETTINGS acknowledgements, so the writer is
    // woken after every chunk.
    signalWrite();
  }
}

asio::awaitable<void> H2Connection::writeLoop([[maybe_unused]] std::shared_ptr<H2Connection> self) {
  using namespace asio::experimental::awaitable_operators;
  std::string out;
  for (;;) {
    out.clear();
    bool broken = false;
    bool finished = false;
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      if (!alive_) co_return;
      broken = !session_->Send(out, kWriteLimit);
      afterSessionCallLocked();
      // A second `Send`, made only when the first left room, collects frames that
      // `afterSessionCallLocked` just queued, such as trailers or WINDOW_UPDATEs.
      if (!broken && out.size() < kWriteLimit) broken = !session_->Send(out, kWriteLimit);
      finished = out.empty() && !session_->WantRead() && !session_->WantWrite();
      idle = streams_.empty() && !closing_;
    }
    if (broken) {
      fail(Error("http2: session failed"));
      co_return;
    }
    if (!out.empty()) {
      if (auto w = co_await stream_->WriteAll(std::span<const char>(out)); !w) {
        fail(w.error().Wrap("http2: write"));
        co_return;
      }
      // Loops without waiting, because a full batch may leave more frames pending.
      continue;
    }
    if (finished) {
      fail(Error("http2: connection closed"));
      co_return;
    }
    if (!idle) {
      co_await write_wake_.async_receive(kAsTuple);
      continue;
    }
    idle_timer_.expires_after(settings_.idle_timeout);
    // The wake and the timer race; the loser is cancelled. Example: with a 90 s idle_timeout and
    // no stream in that time, the timer wins (index 1) and GOAWAY is queued for the next round. A
    // stream added meanwhile makes the check below skip the close.
    auto woke = co_await (write_wake_.async_receive(kAsTuple) || idle_timer_.async_wait(kAsTuple));
    if (woke.index() == 1) {
      std::lock_guard lock(mu_);
      if (alive_ && streams_.empty() && !closing_) {
        closing_ = true;
        session_->Terminate(NGHTTP2_NO_ERROR);
      }
    }
  }
}

// Waits for room in `send`, reads one chunk from the client body, then under the lock appends it,
// records EOF with the trailers, or records the error and resets. It then resumes a deferred
// stream and wakes the writer. It stops on EOF, on an error, on cancellation, or once the stream
// or connection is gone.
asio::awaitable<void> H2Connection::pump(std::shared_ptr<H2Connection> self, std::shared_ptr<Stream> s,
                                         http::BodyReader* body) {
  std::vector<char> buffer(kPumpChunk);
  for (;;) {
    for (;;) {
      bool closed = false;
      bool room = false;
      {
        std::lock_guard lock(self->mu_);
        closed = s->closed || s->abandoned || !self->alive_;
        room = s->send.size() - s->send_pos < kSendBufferLimit;
      }
      if (closed) co_return;
      if (room) break;
      auto [ec] = co_await s->send_wake.async_receive(kAsTuple);
      if (ec) co_return;  // cancelled: the response side resets the stream
    }
    // The read runs without the lock, so the stream's state is checked again after it.
    auto n = co_await body->Read(buffer);
    {
      std::lock_guard lock(self->mu_);
      if (s->closed || s->abandoned || !self->alive_) co_return;
      if (!n) {
        // A cut-short request body must never reach the upstream as a whole one.
        if (!s->error) s->error = n.error().Wrap("read request body");
        self->session_->ResetStream(s->id, NGHTTP2_CANCEL);
      } else if (*n == 0) {
        s->send_eof = true;
        // Trailers are taken only now, after the body reader has reported its end.
        s->send_trailers = body->Trailers();
      } else {
        s->send.append(buffer.data(), *n);
      }
      if (s->send_deferred) {
        s->send_deferred = false;
        self->session_->ResumeData(s->id);
      }
    }
    self->signalWrite();
    if (!n || *n == 0) co_return;
  }
}

Result<void> H2Connection::buildRequestHead(const http::UpstreamRequest& req, RequestHead& head) {
  using http::Fields;
  // Example: `Connection: keep-alive` passes; `Connection: upgrade`, two Connection values, or any
  // Upgrade field fail the request.
  if (auto upgrade = req.headers.GetAll("Upgrade"); !upgrade.empty()) {
    return Failf("http2: invalid Upgrade request header: {}", quotedList(upgrade));
  }
  if (auto connection = req.headers.GetAll("Connection"); !connection.empty()) {
    if (connection.size() > 1 || !(connection[0].empty() || Fields::NameEquals(connection[0], "close") ||
                                   Fields::NameEquals(connection[0], "keep-alive"))) {
      return Failf("http2: invalid Connection request header: {}", quotedList(connection));
    }
  }
  head.authority = req.host_header.empty() ? http::JoinHostPort(req.host, req.port) : req.host_header;
  // Example: GET with length 0 sends no content-length, and POST with length 0 sends "0"; a
  // negative length sends none.
  if (req.content_length > 0 ||
      (req.content_length == 0 && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH"))) {
    head.length = std::to_string(req.content_length);
  }
  const std::pair<std::string_view, std::string_view> pseudo[] = {
      {":method", req.method}, {":scheme", req.scheme}, {":authority", head.authority}, {":path", req.target}};
  auto& block = head.block;
  for (const auto& [name, value] : pseudo) {
    if (!http::IsValidFieldValue(value)) return Failf("http2: invalid value for {}", Quote(name));
    block.Add(name, value);
  }
  for (const auto& f : req.headers) {
    if (!sendable(f.name, f.value)) continue;
    if (f.name.empty() || !http::IsValidFieldValue(f.value))
      return Failf("http2: invalid header field {}", Quote(f.name));
    block.Add(f.name, f.value);
  }
  // Added after the copied fields, since `sendable` drops any Content-Length from the request
  // itself.
  if (!head.length.empty()) block.Add("content-length", head.length);
  return {};
}

// The check and the submit share one lock, so no other request can take the last stream slot
// between them. A failed check and exhausted stream ids are retryable; other submit errors are
// not. The stream is registered before the lock drops, so callbacks for its frames find it.
Result<void> H2Connection::submit(const std::shared_ptr<Stream>& s, std::span<const h2::HeaderRef> headers,
                                  bool has_body, bool& retryable) {
  std::lock_guard lock(mu_);
  if (!usableLocked()) {
    retryable = true;
    return Fail("http2: connection cannot take more requests");
  }
  const std::int32_t id = session_->SubmitRequest(headers, has_body, nullptr);
  if (id < 0) {
    retryable = id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
    return Failf("http2: submit request: {}", h2::ErrorText(id));
  }
  s->id = id;
  streams_.emplace(id, s);
  return {};
}

asio::awaitable<Result<void>> H2Connection::awaitHead(Stream& s, Body& body, bool has_body, bool& retryable) {
  for (;;) {
    std::optional<Error> error;
    bool refused = false;
    {
      std::lock_guard lock(mu_);
      if (s.head_done) co_return Result<void>{};
      if (s.error) {
        error = s.error;
        refused = s.refused;
      }
    }
    if (error) {
      // With a body the pump may already have read request bytes, so only a bodyless refused
      // request is retryable; `body.fail` stops the pump before returning.
      retryable = refused && !has_body;
      co_await body.fail(*error);
      co_return Fail(*error);
    }
    auto [ec] = co_await s.wake.async_receive(kAsTuple);
    if (ec) {
      co_await body.fail(Error("http2: request canceled"));
      co_return Fail("http2: request canceled");
    }
  }
}

asio::awaitable<Result<http::UpstreamResponse>> H2Connection::RoundTrip(http::UpstreamRequest& req, bool& retryable) {
  retryable = false;
  RequestHead head;
  if (auto built = buildRequestHead(req, head); !built) co_return Fail(built.error());
  // A zero content_length pumps nothing, even when a body reader is set.
  const bool has_body = req.body != nullptr && req.content_length != 0;

  auto s = std::make_shared<Stream>(strand_);
  // Created before `submit` so that waiting for the head can stop the pump and reset the stream
  // through it; if `submit` fails, the destructor's `abandon` leaves the session alone because id
  // is still 0.
  auto body = std::make_unique<Body>(shared_from_this(), s);
  if (auto submitted = submit(s, head.block.Refs(), has_body, retryable); !submitted) {
    co_return Fail(submitted.error());
  }
  signalWrite();
  if (has_body) body->pump().Start(co_await asio::this_coro::executor, pump(shared_from_this(), s, req.body));
  if (auto got = co_await awaitHead(*s, *body, has_body, retryable); !got) co_return Fail(got.error());

  http::UpstreamResponse response;
  {
    std::lock_guard lock(mu_);
    response.status = s->status;
    response.headers = std::move(s->headers);
    s->headers.clear();
  }
  const auto length = response.headers.Get("Content-Length");
  const auto parsed = length ? http::ParseContentLength(*length) : std::nullopt;
  // A missing or unparsable Content-Length gives -1.
  response.content_length = parsed ? static_cast<std::int64_t>(*parsed) : -1;
  response.body = std::move(body);
  co_return response;
}

}  // namespace kestle::net::client
