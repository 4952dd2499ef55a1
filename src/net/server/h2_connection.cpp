#include "net/server/h2_connection.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/h2/header_block.hpp"
#include "net/h2/session.hpp"
#include "net/http/hop_by_hop.hpp"
#include "net/io/block_cache.hpp"
#include "net/io/readiness.hpp"
#include "net/server/h1_parser.hpp"
#include "net/server/watchdog.hpp"
#include "net/server/wire.hpp"

namespace kestle::net::server {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16 * 1024;
// Read buffers are reused across reads on a thread.
using ReadBlocks = io::BlockCache<kReadSize, 8>;
constexpr std::size_t kSendBatch = 32 * 1024;
// Response bytes one stream may queue before `Write` waits for the peer.
constexpr std::size_t kStreamOutLimit = 64 * 1024;
// A connection without an open stream for this long gives back the memory it
// keeps only for traffic: the session's frame buffer and the send buffer.
constexpr auto kRestAfter = std::chrono::seconds(1);
// Body bytes held back before the head is submitted, so that a short answer
// goes out as HEADERS plus one DATA frame with a content-length.
constexpr std::size_t kDeferredBodyLimit = 16 * 1024;
// Ended streams a connection keeps for reuse: enough for a client that keeps
// ten or so streams open at a time.
constexpr std::size_t kSpareStreams = 16;

class H2Connection;
struct H2Stream;

class H2Body final : public http::BodyReader {
 public:
  H2Body(H2Connection& conn, H2Stream& stream) : conn_(conn), stream_(stream) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override;
  const http::Fields& Trailers() const override;

 private:
  H2Connection& conn_;
  H2Stream& stream_;
};

class H2Writer final : public http::ResponseWriter {
 public:
  H2Writer(H2Connection& conn, H2Stream& stream) : conn_(conn), stream_(stream) {}
  http::Fields& Header() override;
  asio::awaitable<Result<void>> WriteHeader(int status) override;
  asio::awaitable<Result<void>> Write(std::span<const char> bytes) override;
  asio::awaitable<Result<void>> Flush() override;
  asio::awaitable<Result<void>> Finish(const http::Fields* trailers) override;
  void Abort() override;
  bool HeaderSent() const override;
  asio::awaitable<Result<std::unique_ptr<io::Stream>>> Hijack() override {
    co_return Fail("connection takeover is not possible over HTTP/2");
  }

 private:
  H2Connection& conn_;
  H2Stream& stream_;
};

// Everything one stream holds, reset whole when its object serves the next
// stream of the connection (see `H2Stream::Reset`).
struct StreamState {
  explicit StreamState(std::int32_t stream_id) : id(stream_id) {
    request.version = 20;
    request.content_length = -1;
  }

  std::int32_t id;
  http::Request request;
  std::string authority;
  std::string host_header;
  std::size_t header_bytes = 0;
  bool in_trailers = false;
  bool started = false;  // handler spawned
  bool running = false;  // handler not yet returned
  bool closed = false;   // nghttp2 closed the stream
  bool expect_continue = false;
  bool continue_sent = false;

  // Request body received but not yet read by the handler.
  std::string in;
  std::size_t in_pos = 0;
  bool in_end = false;
  http::Fields trailers;

  // Response.
  http::Fields response_headers;
  int status = 0;
  bool committed = false;
  bool submitted = false;
  bool body_allowed = true;
  bool finished = false;
  bool aborted = false;
  bool deferred = false;  // the data source answered "no bytes yet"
  std::string out;
  std::size_t out_pos = 0;
  http::Fields response_trailers;
};

struct H2Stream : StreamState {
  H2Stream(H2Connection& conn, std::int32_t stream_id)
      : StreamState(stream_id), body(conn, *this), writer(conn, *this) {
    request.body = &body;
  }

  // Leaves the object as a new one for stream `stream_id` would be. The
  // request's field list keeps its capacity (fields are added one at a time,
  // and growing the list again costs allocations on every stream), and the
  // timer and cancellation signal below stay, with the memory the signal
  // keeps for its handler.
  void Reset(std::int32_t stream_id) {
    http::Fields headers = std::move(request.headers);
    headers.clear();
    static_cast<StreamState&>(*this) = StreamState(stream_id);
    request.headers = std::move(headers);
    request.body = &body;
  }

  // Wakes the handler waiting for body bytes or room. Made at the first
  // wait: most streams never wait, and a timer costs a service lookup under
  // a lock to make.
  std::optional<asio::steady_timer> event;
  void wake() {
    if (event) event->cancel();
  }
  asio::cancellation_signal cancel;
  H2Body body;
  H2Writer writer;
};

class H2Connection final : public h2::Events {
 public:
  H2Connection(std::shared_ptr<ssl::TlsStream> stream, http::Handler& handler, std::string remote, const Limits& limits,
               asio::any_io_executor executor)
      : stream_(std::move(stream)),
        handler_(handler),
        remote_(std::move(remote)),
        limits_(limits),
        executor_(executor),
        idle_(executor),
        rest_(executor),
        write_event_(executor),
        idle_event_(executor) {}

  asio::awaitable<void> Run();

  // Used by the stream's reader and writer (on the strand, outside callbacks).
  asio::awaitable<Result<std::size_t>> readBody(H2Stream& s, std::span<char> buffer);
  // Only `write` may wait (for the peer to take queued bytes); the others
  // complete at once and are plain functions, so that the handler's end can
  // finish a stream without a coroutine of its own.
  Result<void> writeHeader(H2Stream& s, int status);
  asio::awaitable<Result<void>> write(H2Stream& s, std::span<const char> bytes);
  Result<void> flush(H2Stream& s);
  Result<void> finish(H2Stream& s, const http::Fields* trailers);
  void abort(H2Stream& s);

  // h2::Events: record only; no session calls, no coroutine resumption inline.
  int OnBeginHeaders(const nghttp2_frame& frame) noexcept override;
  int OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) noexcept override;
  int OnFrameRecv(const nghttp2_frame& frame) noexcept override;
  int OnDataChunk(std::int32_t stream_id, std::span<const std::uint8_t> data) noexcept override;
  int OnStreamClose(std::int32_t stream_id, std::uint32_t error_code) noexcept override;
  ssize_t OnReadData(std::int32_t stream_id, std::span<std::uint8_t> buffer, std::uint32_t& flags) noexcept override;

 private:
  H2Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  // Adds stream `id`, reusing a spare object when there is one.
  void addStream(std::int32_t id);
  // Removes stream `id`, keeping its object as a spare when there is room.
  void dropStream(std::int32_t id);
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  void afterReceive();
  void startStream(H2Stream& s);
  // The handler has returned (`served` false: it threw).
  void streamDone(std::int32_t id, bool served);
  void kick() { write_event_.cancel(); }
  // Arms the idle deadline when no stream is open and disarms it when one
  // is; a connection idle for its whole deadline ends with GOAWAY.
  void watchIdle();
  // Gives back the memory an idle connection need not hold.
  void rest();
  Result<void> unusable(const H2Stream& s) const;
  int submitHead(H2Stream& s, bool with_body);
  // The fields as a header block (names lower-cased, connection-specific
  // ones left out), with a Date for a response that has none.
  std::span<const h2::HeaderRef> headerBlock(const http::Fields& fields, bool response);
  asio::awaitable<bool> waitEvent(H2Stream& s);

  std::shared_ptr<ssl::TlsStream> stream_;
  http::Handler& handler_;
  std::string remote_;
  const Limits& limits_;
  asio::any_io_executor executor_;
  Watchdog idle_;
  Watchdog rest_;
  bool idle_armed_ = false;
  bool writing_ = false;  // `out_` is being written
  std::unique_ptr<h2::Session> session_;
  asio::steady_timer write_event_;
  asio::steady_timer idle_event_;
  using StreamMap = std::unordered_map<std::int32_t, std::unique_ptr<H2Stream>>;
  StreamMap streams_;
  // Objects of ended streams, with their map entries, kept for the streams
  // that follow: a stream costs several allocations to make and as many to
  // destroy. Given back when the connection rests.
  std::vector<StreamMap::node_type> spare_;
  std::vector<std::int32_t> ready_;                            // header blocks completed during Receive
  std::vector<std::int32_t> reset_;                            // streams closed under a running handler
  std::vector<std::int32_t> ready_work_, reset_work_;          // the lists being walked
  std::vector<std::int32_t> trailers_due_;                     // data ended, trailers to submit
  std::vector<std::pair<std::int32_t, std::size_t>> consume_;  // bytes nobody will read
  std::string out_;
  h2::HeaderBlock block_;
  std::size_t running_ = 0;
  bool dead_ = false;
};

asio::awaitable<Result<std::size_t>> H2Body::Read(std::span<char> buffer) { return conn_.readBody(stream_, buffer); }
const http::Fields& H2Body::Trailers() const { return stream_.trailers; }
http::Fields& H2Writer::Header() { return stream_.response_headers; }
asio::awaitable<Result<void>> H2Writer::WriteHeader(int status) { co_return conn_.writeHeader(stream_, status); }
asio::awaitable<Result<void>> H2Writer::Write(std::span<const char> bytes) { return conn_.write(stream_, bytes); }
asio::awaitable<Result<void>> H2Writer::Flush() { co_return conn_.flush(stream_); }
asio::awaitable<Result<void>> H2Writer::Finish(const http::Fields* trailers) {
  co_return conn_.finish(stream_, trailers);
}
void H2Writer::Abort() { conn_.abort(stream_); }
bool H2Writer::HeaderSent() const { return stream_.committed; }

// --- nghttp2 events -------------------------------------------------------

int H2Connection::OnBeginHeaders(const nghttp2_frame& frame) noexcept {
  if (frame.hd.type != NGHTTP2_HEADERS) return 0;
  if (frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
    try {
      addStream(frame.hd.stream_id);
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
  } else if (H2Stream* s = find(frame.hd.stream_id)) {
    s->in_trailers = true;
  }
  return 0;
}

int H2Connection::OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) noexcept {
  H2Stream* s = find(frame.hd.stream_id);
  if (s == nullptr) return 0;
  // nghttp2 decodes header lists of any size: enforce the advertised limit
  // (HPACK's accounting: name, value and 32 bytes per field). The stream is reset.
  s->header_bytes += name.size() + value.size() + 32;
  if (s->header_bytes > kMaxHeaderListSize) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  try {
    if (s->in_trailers) {
      if (!name.starts_with(':')) s->trailers.Add(name, value);
      return 0;
    }
    http::Request& r = s->request;
    if (name == ":method") {
      r.method.assign(value);
    } else if (name == ":path") {
      r.target.assign(value);
    } else if (name == ":authority") {
      s->authority.assign(value);
    } else if (name.starts_with(':')) {
      // :scheme carries nothing the handler needs.
    } else if (name == "host") {
      s->host_header.assign(value);
    } else {
      if (name == "content-length") {
        if (const auto n = http::ParseContentLength(value)) r.content_length = static_cast<std::int64_t>(*n);
      } else if (name == "expect" && http::Fields::NameEquals(value, "100-continue")) {
        s->expect_continue = true;
      }
      r.headers.Add(name, value);
    }
  } catch (...) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Connection::OnFrameRecv(const nghttp2_frame& frame) noexcept {
  H2Stream* s = find(frame.hd.stream_id);
  if (s == nullptr) return 0;
  const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame.hd.type) {
    case NGHTTP2_HEADERS:
      if (!s->in_trailers) {
        if (end_stream) s->request.content_length = 0;
        try {
          ready_.push_back(s->id);
        } catch (...) {
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
      }
      if (end_stream) {
        s->in_end = true;
        s->wake();
      }
      break;
    case NGHTTP2_DATA:
      if (end_stream) {
        s->in_end = true;
        s->wake();
      }
      break;
    default: break;
  }
  return 0;
}

int H2Connection::OnDataChunk(std::int32_t stream_id, std::span<const std::uint8_t> data) noexcept {
  H2Stream* s = find(stream_id);
  try {
    if (s == nullptr || (s->started && !s->running)) {
      // Nobody will read these bytes: give the window back at once.
      consume_.emplace_back(s == nullptr ? 0 : stream_id, data.size());
      return 0;
    }
    s->in.append(reinterpret_cast<const char*>(data.data()), data.size());
  } catch (...) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  s->wake();
  return 0;
}

int H2Connection::OnStreamClose(std::int32_t stream_id, std::uint32_t) noexcept {
  H2Stream* s = find(stream_id);
  if (s == nullptr) return 0;
  s->closed = true;
  s->wake();
  const std::size_t unread = s->in.size() - s->in_pos;
  try {
    if (unread > 0) consume_.emplace_back(0, unread);
    if (s->running) {
      reset_.push_back(stream_id);
    } else {
      dropStream(stream_id);
    }
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

ssize_t H2Connection::OnReadData(std::int32_t stream_id, std::span<std::uint8_t> buffer,
                                 std::uint32_t& flags) noexcept {
  H2Stream* s = find(stream_id);
  if (s == nullptr) {
    flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  const std::size_t n = std::min(buffer.size(), s->out.size() - s->out_pos);
  std::memcpy(buffer.data(), s->out.data() + s->out_pos, n);
  s->out_pos += n;
  if (s->out_pos == s->out.size()) {
    s->out.clear();
    s->out_pos = 0;
    if (s->finished) {
      flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s->response_trailers.empty()) {
        flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        try {
          trailers_due_.push_back(stream_id);
        } catch (...) {
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
      }
    } else if (n == 0) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  // Room was made: a writer waiting for it may go on.
  if (n > 0) s->wake();
  return static_cast<ssize_t>(n);
}

// --- connection loops -----------------------------------------------------

asio::awaitable<void> H2Connection::Run() {
  h2::Options options;
  options.max_concurrent_streams = kMaxConcurrentStreams;
  options.max_header_list_size = kMaxHeaderListSize;
  // A header block as long as the advertised list, in frames of the default
  // 16 KiB size, must not end the connection; a CONTINUATION flood beyond
  // it still does.
  options.max_continuations = kMaxHeaderListSize / 16384;
  options.initial_window_size = 256 * 1024;
  options.connection_window_size = 1024 * 1024;
  auto session = h2::Session::Server(*this, options);
  if (!session) {
    stream_->Close();
    co_return;
  }
  session_ = std::move(*session);
  watchIdle();
  co_await (readLoop() && writeLoop());
  idle_.Disarm();
  rest_.Disarm();
  dead_ = true;
  stream_->Close();
  // Every handler still running is cancelled; the streams they use stay
  // alive until the last one has returned.
  for (auto& [id, s] : streams_) {
    if (s->running) {
      s->cancel.emit(asio::cancellation_type::terminal);
      s->wake();
    }
  }
  while (running_ > 0) {
    idle_event_.expires_at(asio::steady_timer::time_point::max());
    co_await idle_event_.async_wait(kTuple);
  }
  streams_.clear();
  spare_.clear();
  session_.reset();
}

asio::awaitable<void> H2Connection::readLoop() {
  std::unique_ptr<char[]> buffer;
  for (;;) {
    if (dead_) break;
    // The wait and the read run here on the socket, not through the stream's
    // own awaitable wait and read: those cost three coroutine frames per
    // wake-up, and a busy connection wakes for every few requests.
    if (!stream_->ReadableNow()) {
      // No buffer is held while the connection is idle.
      ReadBlocks::Give(std::move(buffer));
      auto [ec] = co_await io::AsyncWaitReadable(stream_->socket());
      if (io::WaitFailed(ec)) break;
      if (dead_) break;
    }
    if (!buffer) buffer = ReadBlocks::Take();
    auto got = stream_->TryRead({buffer.get(), kReadSize});
    // Part of a TLS record: wait for the rest.
    if (!got) continue;
    auto& n = *got;
    if (!n || *n == 0) break;
    const int rv = session_->Receive({reinterpret_cast<const std::uint8_t*>(buffer.get()), *n});
    afterReceive();
    watchIdle();
    if (rv < 0) {
      // A protocol error: nghttp2 has queued GOAWAY (or we do); the writer
      // sends it and ends the connection.
      session_->Terminate(NGHTTP2_PROTOCOL_ERROR);
      kick();
      co_return;
    }
    kick();
  }
  dead_ = true;
  kick();
}

asio::awaitable<void> H2Connection::writeLoop() {
  for (;;) {
    for (std::int32_t id : trailers_due_) {
      if (H2Stream* s = find(id)) {
        session_->SubmitTrailers(id, headerBlock(s->response_trailers, false));
      }
    }
    trailers_due_.clear();
    if (!session_->Send(out_, kSendBatch)) break;
    // Sending may have closed the last open stream.
    watchIdle();
    if (!trailers_due_.empty()) continue;
    if (!out_.empty()) {
      writing_ = true;
      auto w = co_await stream_->WriteAll(out_);
      writing_ = false;
      out_.clear();
      if (out_.capacity() > kSendBatch * 2) std::string().swap(out_);
      if (!w) break;
      continue;
    }
    if (dead_ || (!session_->WantRead() && !session_->WantWrite())) break;
    write_event_.expires_at(asio::steady_timer::time_point::max());
    co_await write_event_.async_wait(kTuple);
  }
  std::string().swap(out_);
  dead_ = true;
  stream_->Close();
}

void H2Connection::afterReceive() {
  for (auto [id, n] : consume_) session_->Consume(id, n);
  consume_.clear();
  // Cancelling and starting handlers may add to these lists: walk copies
  // that keep their capacity from read to read.
  reset_.swap(reset_work_);
  for (std::int32_t id : reset_work_) {
    if (H2Stream* s = find(id); s != nullptr && s->running) s->cancel.emit(asio::cancellation_type::terminal);
  }
  reset_work_.clear();
  ready_.swap(ready_work_);
  for (std::int32_t id : ready_work_) {
    H2Stream* s = find(id);
    // A stream reset in the same read as its headers never reaches a handler.
    if (s == nullptr || s->started) continue;
    if (s->closed) {
      dropStream(id);
      continue;
    }
    startStream(*s);
  }
  ready_work_.clear();
}

void H2Connection::startStream(H2Stream& s) {
  http::Request& r = s.request;
  r.remote_addr = remote_;
  r.host = !s.authority.empty() ? s.authority : s.host_header;
  std::string authority;
  std::string_view target = r.target;
  if (r.method == "CONNECT" && target.empty()) target = s.authority;
  s.started = true;
  if (!SplitTarget(r.method, target, r.raw_path, r.path, r.raw_query, authority)) {
    static constexpr std::string_view kBody = "400 Bad Request";
    s.committed = s.finished = true;
    s.out.assign(kBody);
    s.response_headers.Set("Content-Type", "text/plain; charset=utf-8");
    s.response_headers.Set("Content-Length", std::to_string(kBody.size()));
    s.status = 400;
    submitHead(s, true);
    return;
  }
  s.running = true;
  ++running_;
  const std::int32_t id = s.id;
  asio::co_spawn(executor_, http::InvokeHandler(handler_, s.request, s.writer),
                 asio::bind_cancellation_slot(
                     s.cancel.slot(), [this, id](std::exception_ptr e, bool served) { streamDone(id, served && !e); }));
}

void H2Connection::streamDone(std::int32_t id, bool served) {
  --running_;
  if (H2Stream* s = find(id)) {
    // A handler that threw ends its stream as failed; one that returned
    // without finishing its answer finishes it as it stands.
    if (!served) {
      abort(*s);
    } else if (!s->finished && !s->aborted) {
      finish(*s, nullptr);
    }
    s->running = false;
    // The body the handler left unread gives its window back.
    const std::size_t unread = s->in.size() - s->in_pos;
    if (unread > 0 && session_) {
      session_->Consume(s->closed ? 0 : id, unread);
      kick();
    }
    std::string().swap(s->in);
    s->in_pos = 0;
    if (s->closed && !dead_) dropStream(id);
  }
  if (dead_ && running_ == 0) idle_event_.cancel();
  watchIdle();
}

void H2Connection::addStream(std::int32_t id) {
  if (spare_.empty()) {
    streams_.emplace(id, std::make_unique<H2Stream>(*this, id));
    return;
  }
  StreamMap::node_type node = std::move(spare_.back());
  spare_.pop_back();
  // The object was reset when its stream ended; it takes the new id only.
  node.key() = id;
  node.mapped()->id = id;
  streams_.insert(std::move(node));
}

void H2Connection::dropStream(std::int32_t id) {
  StreamMap::node_type node = streams_.extract(id);
  if (node.empty() || spare_.size() >= kSpareStreams) return;
  // The object lets go of the stream's strings and fields now, not when it
  // is taken again.
  node.mapped()->Reset(0);
  try {
    spare_.push_back(std::move(node));
  } catch (const std::bad_alloc&) {
    // Without room in the list the object is destroyed as before.
  }
}

void H2Connection::watchIdle() {
  const bool idle = streams_.empty() && !dead_;
  if (idle == idle_armed_) return;
  idle_armed_ = idle;
  if (!idle) {
    idle_.Disarm();
    rest_.Disarm();
    return;
  }
  rest_.Arm(kRestAfter, [this] { rest(); });
  idle_.Arm(limits_.idle, [this] {
    idle_armed_ = false;
    if (dead_ || !session_) return;
    session_->Terminate(NGHTTP2_NO_ERROR);
    kick();
  });
}

void H2Connection::rest() {
  if (dead_ || !session_ || !idle_armed_) return;
  if (!writing_) std::string().swap(out_);
  std::vector<StreamMap::node_type>().swap(spare_);
  session_->ReleaseIdleMemory();
}

// --- stream operations ----------------------------------------------------

Result<void> H2Connection::unusable(const H2Stream& s) const {
  if (s.aborted) return Fail("response aborted");
  if (s.closed) return Fail("stream closed by the client");
  if (dead_) return Fail("connection closed");
  return {};
}

asio::awaitable<bool> H2Connection::waitEvent(H2Stream& s) {
  if (!s.event) s.event.emplace(executor_);
  s.event->expires_at(asio::steady_timer::time_point::max());
  co_await s.event->async_wait(kTuple);
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

asio::awaitable<Result<std::size_t>> H2Connection::readBody(H2Stream& s, std::span<char> buffer) {
  if (buffer.empty()) co_return Fail("read into an empty buffer");
  for (;;) {
    if (s.in_pos < s.in.size()) {
      const std::size_t n = std::min(buffer.size(), s.in.size() - s.in_pos);
      std::memcpy(buffer.data(), s.in.data() + s.in_pos, n);
      s.in_pos += n;
      if (s.in_pos == s.in.size()) {
        s.in.clear();
        s.in_pos = 0;
      }
      // The bytes are the handler's now: open the window for more.
      if (!dead_) {
        session_->Consume(s.closed ? 0 : s.id, n);
        kick();
      }
      co_return n;
    }
    if (s.in_end) co_return std::size_t{0};
    if (s.closed) co_return Fail("stream reset by the client");
    if (dead_) co_return Fail("connection closed");
    if (s.expect_continue && !s.continue_sent && !s.committed) {
      s.continue_sent = true;
      session_->SubmitInterim(s.id, 100);
      kick();
    }
    const auto answered = co_await waitEvent(s);
    if (!answered) co_return Fail("request cancelled");
  }
}

std::span<const h2::HeaderRef> H2Connection::headerBlock(const http::Fields& fields, bool response) {
  block_.Clear();
  for (const auto& f : fields) {
    if (IsToken(f.name) && http::AllowedInHttp2(f.name, f.value)) block_.Add(f.name, f.value);
  }
  if (response && !fields.Has("Date")) block_.Add("date", HttpDate());
  return block_.Refs();
}

int H2Connection::submitHead(H2Stream& s, bool with_body) {
  s.submitted = true;
  const int rv = session_->SubmitResponse(s.id, s.status, headerBlock(s.response_headers, true), with_body);
  kick();
  return rv;
}

Result<void> H2Connection::writeHeader(H2Stream& s, int status) {
  if (auto u = unusable(s); !u) return u;
  if (s.committed) return {};
  if (status < 100 || status > 999 || status == 101) status = 500;
  if (status < 200) {
    if (status == 100) {
      if (s.continue_sent) return {};
      s.continue_sent = true;
    }
    session_->SubmitInterim(s.id, status);
    kick();
    return {};
  }
  s.committed = true;
  s.status = status;
  s.body_allowed = s.request.method != "HEAD" && status != 204 && status != 304;
  return {};
}

asio::awaitable<Result<void>> H2Connection::write(H2Stream& s, std::span<const char> bytes) {
  if (!s.committed) {
    if (auto w = writeHeader(s, 200); !w) co_return w;
  }
  if (auto u = unusable(s); !u) co_return u;
  if (s.finished) co_return Fail("response already finished");
  if (!s.body_allowed || bytes.empty()) co_return Result<void>{};
  s.out.append(bytes.data(), bytes.size());
  if (!s.submitted) {
    if (s.out.size() <= kDeferredBodyLimit) co_return Result<void>{};
    submitHead(s, true);
  } else if (s.deferred) {
    s.deferred = false;
    session_->ResumeData(s.id);
    kick();
  }
  // Flow control: wait while the peer has not taken what is queued.
  while (s.out.size() - s.out_pos > kStreamOutLimit) {
    if (auto u = unusable(s); !u) co_return u;
    const auto answered = co_await waitEvent(s);
    if (!answered) co_return Fail("request cancelled");
  }
  co_return unusable(s);
}

Result<void> H2Connection::flush(H2Stream& s) {
  if (!s.committed) {
    if (auto w = writeHeader(s, 200); !w) return w;
  }
  if (auto u = unusable(s); !u) return u;
  if (!s.submitted) {
    submitHead(s, s.body_allowed);
    if (!s.body_allowed) s.finished = true;
  } else if (s.deferred) {
    s.deferred = false;
    session_->ResumeData(s.id);
    kick();
  }
  return {};
}

Result<void> H2Connection::finish(H2Stream& s, const http::Fields* trailers) {
  if (s.finished) return unusable(s);
  if (!s.committed) {
    if (auto w = writeHeader(s, 200); !w) return w;
  }
  if (auto u = unusable(s); !u) return u;
  s.finished = true;
  if (trailers != nullptr && s.body_allowed) s.response_trailers = *trailers;
  if (!s.submitted) {
    const bool with_body = s.body_allowed && (!s.out.empty() || !s.response_trailers.empty());
    if (s.body_allowed && s.response_trailers.empty() && !s.response_headers.Has("Content-Length")) {
      s.response_headers.Set("Content-Length", std::to_string(s.out.size()));
    }
    submitHead(s, with_body);
  } else if (s.deferred) {
    s.deferred = false;
    session_->ResumeData(s.id);
    kick();
  }
  return {};
}

void H2Connection::abort(H2Stream& s) {
  if (s.aborted) return;
  s.aborted = true;
  if (!s.closed && !dead_) {
    session_->ResetStream(s.id, NGHTTP2_INTERNAL_ERROR);
    kick();
  }
}

}  // namespace

asio::awaitable<void> ServeHttp2(std::shared_ptr<ssl::TlsStream> stream, http::Handler& handler,
                                 std::string remote_addr, const Limits& limits) {
  H2Connection conn(std::move(stream), handler, std::move(remote_addr), limits, co_await asio::this_coro::executor);
  co_await conn.Run();
}

}  // namespace kestle::net::server
