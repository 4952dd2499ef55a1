#include "net/server/h1_connection.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/io/block_cache.hpp"
#include "net/io/exact_allocator.hpp"
#include "net/io/readiness.hpp"
#include "net/server/h1_parser.hpp"
#include "net/server/plain_stream.hpp"
#include "net/server/watchdog.hpp"
#include "net/server/wire.hpp"
#include "net/ssl/tls_stream.hpp"

namespace kestle::net::server {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Body bytes a response may hold before its framing is decided: a small
// answer that ends within it gets a Content-Length instead of chunks.
constexpr std::size_t kDeferredBodyLimit = 8 * 1024;
// Output is pushed once this much is waiting.
constexpr std::size_t kFlushThreshold = 16 * 1024;
// Room for the framing, connection and date fields that complete a head.
constexpr std::size_t kFramingRoom = 128;
// Room kept after a final head for those fields and a small body, so that
// completing the head does not grow the output again.
constexpr std::size_t kHeadRoom = kFramingRoom + 128;
// Body writes of at least this size skip the output buffer but for what
// fills its first TLS record (16 KiB of plaintext).
constexpr std::size_t kDirectWrite = 16 * 1024;
// A request body the handler left unread is read and dropped up to this
// size to keep the connection; beyond it the connection is closed.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
constexpr std::size_t kReadChunk = 4096;

// Input blocks of one read's size are reused across requests on a thread.
using ReadChunks = io::BlockCache<kReadChunk, 16>;

// Input bytes of one connection: [begin, end) is unread. The storage is given
// back whenever it is empty and the connection waits for a new request.
class InputBuffer {
 public:
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void commit(std::size_t n) { end_ += n; }
  std::size_t capacity() const { return capacity_; }
  void release() {
    replace(nullptr, 0);
    begin_ = end_ = 0;
  }
  // Moves the unread bytes into storage of their own size (at least one
  // read's worth), giving back what a large head left behind.
  void shrink() {
    const std::size_t fitted = std::max(size(), kReadChunk);
    if (capacity_ <= fitted) return;
    auto smaller = allocate(fitted);
    if (!empty()) std::memcpy(smaller.get(), data_.get() + begin_, size());
    end_ = size();
    begin_ = 0;
    replace(std::move(smaller), fitted);
  }
  // Free space of at least `min` bytes after the unread ones (moving or
  // growing the storage), but never growing past `max_total`.
  std::span<char> spare(std::size_t min, std::size_t max_total) {
    if (capacity_ - end_ < min && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < min && capacity_ < max_total) {
      const std::size_t grown = std::min(max_total, std::max(capacity_ * 2, end_ + std::max(min, kReadChunk)));
      auto bigger = allocate(grown);
      if (end_ > 0) std::memcpy(bigger.get(), data_.get(), end_);
      replace(std::move(bigger), grown);
    }
    return {data_.get() + end_, capacity_ - end_};
  }

 private:
  static std::unique_ptr<char[]> allocate(std::size_t size) {
    return size == kReadChunk ? ReadChunks::Take() : std::make_unique_for_overwrite<char[]>(size);
  }
  void replace(std::unique_ptr<char[]> data, std::size_t capacity) {
    if (capacity_ == kReadChunk) ReadChunks::Give(std::move(data_));
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A value must not end the header line early (response splitting): in the
// copy of `value` at `p`, the bytes that would are written as spaces.
void blankLineEnds(char* p, std::string_view value) {
  if (http::IsValidFieldValue(value)) return;
  std::replace_if(
      p, p + value.size(), [](char c) { return !http::IsValidFieldValue(std::string_view(&c, 1)); }, ' ');
}

void appendSafeValue(std::string& out, std::string_view value) {
  out.append(value);
  blankLineEnds(out.data() + out.size() - value.size(), value);
}

// Writes `value` at `p` as `appendSafeValue` does, and moves `p` past it.
void putSafeValue(char*& p, std::string_view value) {
  std::memcpy(p, value.data(), value.size());
  blankLineEnds(p, value);
  p += value.size();
}

std::string errorAnswer(int status) {
  const std::string body = fmt::format("{} {}", status, StatusText(status));
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
}

template <class Stream>
class H1Connection;

// The client connection after a protocol switch: bytes read past the
// request come first, then the stream itself.
template <class S>
class HijackedStream final : public io::Stream {
 public:
  HijackedStream(std::shared_ptr<S> stream, std::string pending)
      : stream_(std::move(stream)), pending_(std::move(pending)) {}
  HijackedStream(const HijackedStream&) = delete;
  HijackedStream& operator=(const HijackedStream&) = delete;
  ~HijackedStream() override { stream_->Close(); }

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer) override {
    if (pos_ < pending_.size()) {
      const std::size_t n = std::min(buffer.size(), pending_.size() - pos_);
      std::memcpy(buffer.data(), pending_.data() + pos_, n);
      pos_ += n;
      if (pos_ == pending_.size()) std::string().swap(pending_), pos_ = 0;
      co_return n;
    }
    co_return co_await stream_->ReadSome(buffer);
  }
  asio::awaitable<Result<void>> WriteAll(std::span<const char> bytes) override {
    co_return co_await stream_->WriteAll(bytes);
  }
  void Close() override { stream_->Close(); }

 private:
  std::shared_ptr<S> stream_;
  std::string pending_;
  std::size_t pos_ = 0;
};

template <class Stream>
class H1Body final : public http::BodyReader {
 public:
  explicit H1Body(H1Connection<Stream>& conn) : conn_(conn) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override { return conn_.readBody(buffer); }
  const http::Fields& Trailers() const override { return conn_.trailers(); }

 private:
  H1Connection<Stream>& conn_;
};

template <class Stream>
class H1Writer final : public http::ResponseWriter {
 public:
  explicit H1Writer(H1Connection<Stream>& conn) : conn_(conn) {}
  http::Fields& Header() override { return conn_.exchange_.response_headers; }
  asio::awaitable<Result<void>> WriteHeader(int status) override { return conn_.writeHeader(status); }
  asio::awaitable<Result<void>> Write(std::span<const char> bytes) override { return conn_.write(bytes); }
  asio::awaitable<Result<void>> Flush() override { return conn_.flush(); }
  asio::awaitable<Result<void>> Finish(const http::Fields* trailers) override { return conn_.finish(trailers); }
  void Abort() override { conn_.abort(); }
  bool HeaderSent() const override { return conn_.exchange_.committed; }
  asio::awaitable<Result<std::unique_ptr<io::Stream>>> Hijack() override { return conn_.hijack(); }

 private:
  H1Connection<Stream>& conn_;
};

template <class Stream>
class H1Connection {
 public:
  H1Connection(std::shared_ptr<Stream> stream, http::Handler& handler, std::string remote_addr,
               const ConnectionBounds& bounds, Watchdog& deadline, asio::any_io_executor executor, bool resumed)
      : resumed_(resumed),
        stream_(std::move(stream)),
        handler_(handler),
        limits_(bounds.limits),
        budget_(bounds.budget),
        watchdog_(deadline),
        executor_(std::move(executor)),
        body_(*this),
        writer_(*this) {
    request_.remote_addr = std::move(remote_addr);
    request_.body = &body_;
  }
  H1Connection(const H1Connection&) = delete;
  H1Connection& operator=(const H1Connection&) = delete;
  ~H1Connection() {
    // The deadline outlives the connection: its action must not.
    watchdog_.Disarm();
    budget_.Give(std::exchange(head_charge_, 0));
    // A readiness wait still pending finds no connection when it completes.
    if (watch_slot_) watch_slot_->conn = nullptr;
  }

  asio::awaitable<void> Run();

  /// Where the connection emits cancellation for the handler it runs.
  asio::cancellation_slot HandlerCancelSlot() { return handler_cancel_.slot(); }

  /// Whether Run ended by parking the connection, which stays open.
  bool Parked() const { return parked_; }
  /// When the idle time of a parked connection ends.
  std::chrono::steady_clock::time_point IdleUntil() const { return idle_until_; }
  /// The client's address, for the connection's next requests.
  std::string TakeRemoteAddr() { return std::move(request_.remote_addr); }

 private:
  friend class H1Body<Stream>;
  friend class H1Writer<Stream>;

  // Gives back what the last exchange allocated while the connection waits.
  // Swapping with a fresh exchange frees the strings' storage, which
  // assigning one would keep.
  void releaseIdle() {
    Exchange released;
    std::swap(exchange_, released);
    request_.headers = http::Fields();
    request_head_.fields = {};
  }

  // Closes the connection once `after` has passed, unless disarmed first.
  void closeAfter(std::chrono::milliseconds after) {
    watchdog_.Arm(after, [this] { stream_->Close(); });
  }
  // Arms the deadline of a wait for the next request: the connection parks
  // at `Limits::park`, and closes when the idle time ends first.
  void armIdle(std::chrono::milliseconds idle) {
    idle_until_ = std::chrono::steady_clock::now() + idle;
    if (limits_.park >= idle) {
      closeAfter(idle);
      return;
    }
    watchdog_.Arm(limits_.park, [this] {
      // The wait for the next request ends as if the connection had been
      // closed, and Run returns with the connection parked. No other
      // operation is pending on the socket while Run waits there.
      parking_ = true;
      boost::system::error_code ignored;
      stream_->socket().cancel(ignored);
    });
  }
  // Brings the share of the head budget in line with the input buffer's
  // size beyond the allowance; false when the budget cannot cover it.
  bool chargeHead() {
    const std::size_t cap = in_.capacity();
    const std::size_t need = cap > Limits::kHeadAllowance ? cap - Limits::kHeadAllowance : 0;
    if (need < head_charge_) {
      budget_.Give(head_charge_ - need);
    } else if (need > head_charge_ && !budget_.TryTake(need - head_charge_)) {
      return false;
    }
    head_charge_ = need;
    return true;
  }

  // One exchange.
  int prepareRequest(const RequestHead& head);
  asio::awaitable<void> runHandler();

  // The client watch: one readiness wait on the socket, started once the
  // handler has the whole request body (or there is none). While the handler
  // runs, the client's end (or a failure) cancels it, and pipelined bytes are
  // kept for later; once the handler is done, the same wait is the one for
  // the next request, so an answered request leaves no wait to cancel and no
  // second wait to start. The wait completes on the connection's strand, and
  // when Run waits for it, resumes Run itself (see `watchDone`).
  void startWatch();
  void startWait();
  void watched(const boost::system::error_code& ec);
  struct WatchSlot;
  static void watchDone(std::shared_ptr<WatchSlot> slot, const boost::system::error_code& ec);
  auto waitForWatch();
  void cancelHandler() {
    handler_cancelled_ = true;
    handler_cancel_.emit(asio::cancellation_type::all);
  }
  asio::awaitable<bool> endExchange();
  asio::awaitable<void> answerError(int status);
  asio::awaitable<void> closeGracefully();

  // Request body.
  asio::awaitable<Result<std::size_t>> readBody(std::span<char> buffer);
  const http::Fields& trailers() const { return exchange_.decoder ? exchange_.decoder->trailers() : no_trailers_; }
  void bodyEnded(bool failed) {
    exchange_.body_done = true;
    exchange_.body_failed = failed;
    if (failed) exchange_.close_after = true;
    if (!watching_) return;
    if (!failed) {
      startWatch();
      return;
    }
    // A body that failed ends the handler as a client gone would; the
    // cancellation is delivered from the strand once the reader that saw the
    // failure has returned.
    asio::post(executor_, [slot = watchSlot()] {
      if (slot->conn != nullptr && slot->conn->watching_) slot->conn->cancelHandler();
    });
  }
  asio::awaitable<bool> drainBody();

  // Response.
  asio::awaitable<Result<void>> writeHeader(int status);
  asio::awaitable<Result<void>> write(std::span<const char> bytes);
  asio::awaitable<Result<void>> flush();
  asio::awaitable<Result<void>> finish(const http::Fields* trailers);
  void abort();
  asio::awaitable<Result<std::unique_ptr<io::Stream>>> hijack();
  bool headField(std::string_view name, int status, bool interim) const;
  void serializeHead(int status, bool interim);
  void commitHead(std::optional<std::size_t> final_size, bool with_trailers);
  Result<void> appendBody(std::span<const char> bytes);
  asio::awaitable<Result<void>> writeDirect(std::span<const char> bytes);
  asio::awaitable<Result<void>> pushOutput();
  Result<void> unusable() const;

  // Served again after parking: its first request's bytes are due.
  const bool resumed_;
  bool parking_ = false;  // the park deadline ended the wait for a request
  bool parked_ = false;
  std::chrono::steady_clock::time_point idle_until_;
  std::shared_ptr<Stream> stream_;
  http::Handler& handler_;
  const Limits& limits_;
  HeadBudget& budget_;
  std::size_t head_charge_ = 0;  // bytes of budget_ held for in_
  Watchdog& watchdog_;
  InputBuffer in_;
  RequestHead request_head_;
  http::Request request_;
  asio::any_io_executor executor_;
  H1Body<Stream> body_;
  H1Writer<Stream> writer_;
  http::Fields no_trailers_;

  // Everything one request and its answer set. Reset whole before each
  // request, so nothing of the previous exchange carries over.
  struct Exchange {
    // Request.
    Framing::Body framing = Framing::Body::kNone;
    std::uint64_t body_left = 0;
    std::optional<ChunkDecoder> decoder;
    bool body_done = true;
    bool body_failed = false;
    bool expect_continue = false;
    bool upgrade_request = false;
    bool head_request = false;
    bool close_after = false;
    // Response.
    http::Fields response_headers;
    std::string deferred;  // body bytes written before the framing was decided
    // Serialized bytes waiting to be written; from WriteHeader until the
    // framing is decided, the status line and fields without the framing
    // and the final CRLF.
    std::string out;
    int status = 0;
    bool committed = false;     // WriteHeader ran (the head is fixed)
    bool head_written = false;  // framing decided, head in out or sent
    bool body_allowed = true;
    bool chunked = false;
    bool has_length = false;
    std::uint64_t length_left = 0;
    bool finished = false;
    bool aborted = false;
    bool broken = false;
    bool continue_sent = false;
    bool switched = false;
  };
  Exchange exchange_;
  // The connection was taken over after a protocol switch: nothing here uses it again.
  bool hijacked_ = false;

  // Run's continuation while it waits for the watch.
  using Resume = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
  // State shared with a pending readiness wait, which may complete after
  // the connection is gone: the way back.
  struct WatchSlot {
    H1Connection* conn = nullptr;
    std::optional<Resume> resume;  // Run, waiting for the watch
    bool resuming = false;         // Run runs inside the watch's completion
  };
  // The completion of a watch wait, or of the post that stands in for one.
  // One dropped without running (its event loop shut down) drops Run's
  // continuation with it, as a dropped timer wait would.
  class WatchDone {
   public:
    explicit WatchDone(std::shared_ptr<WatchSlot> slot) : slot_(std::move(slot)) {}
    WatchDone(WatchDone&&) noexcept = default;
    WatchDone& operator=(WatchDone&&) = delete;
    ~WatchDone() {
      if (!slot_ || !slot_->resume) return;
      std::optional<Resume> dropped(std::move(slot_->resume));
      slot_->resume.reset();
    }
    void operator()() { watchDone(std::move(slot_), {}); }
    void operator()(const boost::system::error_code& ec) { watchDone(std::move(slot_), ec); }

   private:
    std::shared_ptr<WatchSlot> slot_;
  };
  const std::shared_ptr<WatchSlot>& watchSlot() {
    if (!watch_slot_) {
      watch_slot_ = std::make_shared<WatchSlot>();
      watch_slot_->conn = this;
    }
    return watch_slot_;
  }
  enum class Watch { kOff, kPending, kReadable, kClosed };
  std::shared_ptr<WatchSlot> watch_slot_;
  Watch watch_ = Watch::kOff;
  bool watching_ = false;      // the handler runs under the watch
  bool watch_wanted_ = false;  // the handler's watch starts once Run suspends
  bool handler_cancelled_ = false;
  asio::cancellation_signal handler_cancel_;
};

template <class Stream>
asio::awaitable<void> H1Connection<Stream>::Run() {
  // A plain connection has no handshake: its first byte is due within the
  // handshake's time. Later waits between requests are idle time.
  // A connection resumed from parking was woken by its client's bytes.
  bool first_wait = std::is_same_v<Stream, PlainStream> && !resumed_;
  bool readable_now = resumed_;
  for (;;) {
    if (in_.empty() && !std::exchange(readable_now, false)) {
      // Idle: hold no buffers while waiting for the next request.
      in_.release();
      (void)chargeHead();
      releaseIdle();
      armIdle(first_wait ? limits_.handshake : limits_.idle);
      first_wait = false;
      // The watch the handler ran under, if still pending, goes on as this wait.
      startWatch();
      while (watch_ == Watch::kPending) co_await waitForWatch();
      const bool readable = watch_ == Watch::kReadable;
      const bool parking = std::exchange(parking_, false);
      watch_ = Watch::kOff;
      if (!readable) {
        if (parking) {
          parked_ = true;
          co_return;
        }
        break;
      }
    }
    // The whole head is due within its deadline from its first byte.
    closeAfter(limits_.request_head);
    std::size_t scanned = 0;
    HeadResult parsed;
    for (;;) {
      parsed = ParseRequestHead(in_.view(), kMaxHeaderBytes, scanned, request_head_);
      if (parsed.state != ParseState::kIncomplete) break;
      auto spare = in_.spare(kReadChunk, kMaxHeaderBytes + kReadChunk);
      if (!chargeHead()) {
        // Too many large heads are arriving at once: this one is refused
        // rather than letting them hold memory without bound.
        in_.release();
        (void)chargeHead();
        parsed = {.state = ParseState::kMalformed, .consumed = 0, .status = 431};
        break;
      }
      auto n = co_await stream_->ReadSome(spare);
      if (!n || *n == 0) {
        stream_->Close();
        co_return;
      }
      in_.commit(*n);
    }
    watchdog_.Disarm();
    if (parsed.state == ParseState::kMalformed) {
      co_await answerError(parsed.status);
      co_return;
    }
    exchange_ = {};
    const int status = prepareRequest(request_head_);
    in_.consume(parsed.consumed);
    if (head_charge_ > 0) {
      in_.shrink();
      (void)chargeHead();
    }
    if (status != 0) {
      co_await answerError(status);
      co_return;
    }
    // What the watch saw before this request (pipelined bytes) is in in_.
    if (watch_ != Watch::kPending) watch_ = Watch::kOff;
    if (exchange_.upgrade_request) {
      // The handler may take the connection over; nothing else may read it.
      co_await runHandler();
    } else {
      watching_ = true;
      if (exchange_.body_done) {
        // Run resumed inside the watch's completion: the handler's watch
        // starts when Run first suspends (see watchDone), so that the
        // handler's first steps, often the whole request to the upstream,
        // do not wait for the wait's registration.
        if (watch_slot_ && watch_slot_->resuming) {
          watch_wanted_ = true;
        } else {
          startWatch();
        }
      }
      co_await runHandler();
      // A handler that never suspended: its watch starts now, as the end of
      // the exchange reads it.
      if (watch_wanted_) startWatch();
      watching_ = false;
      if (handler_cancelled_) {
        handler_cancelled_ = false;
        co_await asio::this_coro::reset_cancellation_state();
      }
    }
    if (hijacked_) co_return;
    const bool more = co_await endExchange();
    if (!more) co_return;
  }
  stream_->Close();
}

template <class Stream>
void H1Connection<Stream>::startWatch() {
  watch_wanted_ = false;
  if (watch_ != Watch::kOff) return;
  if (!in_.empty()) {
    watch_ = Watch::kReadable;
    return;
  }
  watch_ = Watch::kPending;
  // OpenSSL may hold the client's next bytes already (read with the request):
  // they are looked at as a completed wait would be, and like a wait's
  // completion only after the handler has reached its first wait, so that a
  // cancellation finds that wait to end.
  if (stream_->ReadableNow()) {
    asio::post(executor_, WatchDone(watchSlot()));
    return;
  }
  startWait();
}

template <class Stream>
void H1Connection<Stream>::startWait() {
  io::AsyncWaitReadable(stream_->socket(), WatchDone(watchSlot()));
}

template <class Stream>
auto H1Connection<Stream>::waitForWatch() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [slot = watchSlot()](Resume resume) { slot->resume.emplace(std::move(resume)); }, asio::use_awaitable);
}

template <class Stream>
void H1Connection<Stream>::watchDone(std::shared_ptr<WatchSlot> slot, const boost::system::error_code& ec) {
  if (slot->conn == nullptr) return;
  slot->conn->watched(ec);
  if (!slot->resume || slot->conn->watch_ == Watch::kPending) return;
  // Run waits for this wait: it goes on here, on the connection's strand,
  // rather than from a second trip through the event loop, and runs until
  // it next suspends. It may end the connection before it returns.
  Resume resume = std::move(*slot->resume);
  slot->resume.reset();
  slot->resuming = true;
  asio::dispatch(std::move(resume));
  slot->resuming = false;
  if (slot->conn != nullptr && slot->conn->watch_wanted_) slot->conn->startWatch();
}

template <class Stream>
void H1Connection<Stream>::watched(const boost::system::error_code& ec) {
  if (watch_ != Watch::kPending) return;
  if (io::WaitFailed(ec)) {
    // Closed here (an abort, the server closing): a handler still running
    // ends too.
    watch_ = Watch::kClosed;
    if (watching_) cancelHandler();
  } else if (!watching_) {
    watch_ = Watch::kReadable;
  } else {
    // The handler runs: bytes now are either a pipelined request, kept for
    // later, or the client's end (a close_notify alert, too, arrives as
    // bytes), which cancels the handler.
    auto got = stream_->TryRead(in_.spare(kReadChunk, kMaxHeaderBytes + kReadChunk));
    if (!got) {
      // Part of a TLS record: wait for the rest.
      startWait();
      return;
    }
    watch_ = Watch::kReadable;
    if (*got && **got > 0) {
      in_.commit(**got);
    } else {
      cancelHandler();
    }
  }
}

template <class Stream>
int H1Connection<Stream>::prepareRequest(const RequestHead& head) {
  const Framing framing = CheckFraming(head);
  if (framing.status != 0) return framing.status;
  http::Request& r = request_;
  r.method.assign(head.method);
  r.target.assign(head.target);
  r.version = head.version;
  r.host.clear();
  std::string authority;
  if (!SplitTarget(r.method, r.target, r.raw_path, r.path, r.raw_query, authority)) return 400;
  r.headers.clear();
  std::string_view connection;
  bool has_upgrade = false;
  std::optional<std::string_view> expect;
  for (const auto& [name, value] : head.fields) {
    if (http::Fields::NameEquals(name, "Host")) {
      r.host.assign(value);
      continue;
    }
    if (http::Fields::NameEquals(name, "Connection")) connection = value;
    if (http::Fields::NameEquals(name, "Upgrade")) has_upgrade = true;
    if (http::Fields::NameEquals(name, "Expect")) expect = value;
    r.headers.Add(name, value);
  }
  // A request line with an absolute URI names the host itself.
  if (!authority.empty()) r.host = std::move(authority);

  if (head.version == 11) {
    exchange_.close_after = http::HasToken(connection, "close");
    if (expect) {
      if (!http::Fields::NameEquals(*expect, "100-continue")) return 417;
      exchange_.expect_continue = true;
    }
  } else {
    exchange_.close_after = !http::HasToken(connection, "keep-alive");
  }
  exchange_.upgrade_request = has_upgrade && http::HasToken(connection, "upgrade");
  exchange_.head_request = r.method == "HEAD";

  exchange_.framing = framing.body;
  switch (exchange_.framing) {
    case Framing::Body::kNone:
      r.content_length = 0;
      exchange_.expect_continue = false;
      break;
    case Framing::Body::kLength:
      r.content_length = static_cast<std::int64_t>(framing.length);
      exchange_.body_left = framing.length;
      exchange_.body_done = false;
      break;
    case Framing::Body::kChunked:
      r.content_length = -1;
      exchange_.decoder.emplace();
      exchange_.body_done = false;
      break;
  }
  return 0;
}

template <class Stream>
asio::awaitable<void> H1Connection<Stream>::runHandler() {
  const bool served = co_await http::InvokeHandler(handler_, request_, writer_);
  if (hijacked_) co_return;
  if (!served) {
    abort();
  } else if (!exchange_.finished && !exchange_.aborted) {
    co_await finish(nullptr);
  }
}

template <class Stream>
asio::awaitable<bool> H1Connection<Stream>::endExchange() {
  if (exchange_.aborted || exchange_.broken || exchange_.switched) {
    stream_->Close();
    co_return false;
  }
  if (!exchange_.body_done) {
    // (g++ 12 miscompiles co_await inside || and &&: keep it on its own.)
    bool drained = false;
    if (!exchange_.expect_continue || exchange_.continue_sent) drained = co_await drainBody();
    if (!drained) {
      co_await closeGracefully();
      co_return false;
    }
  }
  if (exchange_.close_after) {
    // Closing with unread input makes the kernel send a reset, which can
    // destroy the answer before the client read it. The watch, pending
    // since the request ended, tells that nothing has come since: then the
    // connection closes at once, as the client expects; otherwise it
    // closes gracefully.
    if (watch_ == Watch::kPending && in_.empty() && !stream_->ReadableNow()) {
      stream_->CloseCleanly();
    } else {
      co_await closeGracefully();
    }
    co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<bool> H1Connection<Stream>::drainBody() {
  if (exchange_.framing == Framing::Body::kLength && exchange_.body_left > kDrainLimit) co_return false;
  std::array<char, 4096> scratch;
  std::uint64_t total = 0;
  while (!exchange_.body_done) {
    // The answer is complete; a 100-continue must not go out now.
    exchange_.continue_sent = true;
    auto n = co_await readBody(scratch);
    if (!n) co_return false;
    total += *n;
    if (total > kDrainLimit) co_return false;
  }
  co_return !exchange_.body_failed;
}

template <class Stream>
asio::awaitable<void> H1Connection<Stream>::answerError(int status) {
  const std::string answer = errorAnswer(status);
  if (co_await stream_->WriteAll(answer)) co_await closeGracefully();
  stream_->Close();
}

template <class Stream>
asio::awaitable<void> H1Connection<Stream>::closeGracefully() {
  // Input may remain, and closing now could reset the connection before the
  // client read the answer: shut the sending side, then read and drop what
  // the client still sends, for a short while.
  stream_->ShutdownSend();
  asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
  auto discard = [this]() -> asio::awaitable<void> {
    std::array<char, 1024> scratch;
    for (std::size_t total = 0; total < 64 * 1024;) {
      auto n = co_await stream_->ReadSome(scratch);
      if (!n || *n == 0) break;
      total += *n;
    }
  };
  co_await (discard() || timer.async_wait(kTuple));
  stream_->Close();
}

template <class Stream>
asio::awaitable<Result<std::size_t>> H1Connection<Stream>::readBody(std::span<char> buffer) {
  if (exchange_.body_done) {
    if (exchange_.body_failed) co_return Fail("request body incomplete");
    co_return std::size_t{0};
  }
  if (buffer.empty()) co_return Fail("read into an empty buffer");
  if (exchange_.expect_continue && !exchange_.continue_sent && !exchange_.head_written) {
    exchange_.continue_sent = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto w = co_await stream_->WriteAll(kContinue); !w) {
      bodyEnded(true);
      co_return Fail(w.error());
    }
  }
  if (exchange_.framing == Framing::Body::kLength) {
    std::size_t n = 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), exchange_.body_left));
    if (!in_.empty()) {
      n = std::min(want, in_.size());
      std::memcpy(buffer.data(), in_.view().data(), n);
      in_.consume(n);
    } else {
      // Large bodies go straight from the connection into the caller's buffer.
      auto got = co_await stream_->ReadSome(buffer.first(want));
      if (!got || *got == 0) {
        bodyEnded(true);
        co_return Fail(got ? Error("client closed the connection before the end of the body") : got.error());
      }
      n = *got;
    }
    exchange_.body_left -= n;
    if (exchange_.body_left == 0) bodyEnded(false);
    co_return n;
  }
  for (;;) {
    if (!in_.empty()) {
      const auto step = exchange_.decoder->Decode(in_.view(), buffer);
      in_.consume(step.consumed);
      if (exchange_.decoder->failed()) {
        bodyEnded(true);
        co_return Fail("malformed chunked body");
      }
      if (exchange_.decoder->done()) bodyEnded(false);
      if (step.produced > 0 || exchange_.decoder->done()) co_return step.produced;
    }
    auto got = co_await stream_->ReadSome(in_.spare(kReadChunk, 64 * 1024));
    if (!got || *got == 0) {
      bodyEnded(true);
      co_return Fail(got ? Error("client closed the connection before the end of the body") : got.error());
    }
    in_.commit(*got);
  }
}

template <class Stream>
Result<void> H1Connection<Stream>::unusable() const {
  if (hijacked_) return Fail("connection taken over");
  if (exchange_.aborted) return Fail("response aborted");
  if (exchange_.broken) return Fail("connection broken");
  return {};
}

template <class Stream>
bool H1Connection<Stream>::headField(std::string_view name, int status, bool interim) const {
  if (!IsToken(name)) return false;
  if (interim) return true;
  // Framing is the connection's to write; Content-Length stays on a HEAD
  // answer, which describes the body it leaves out.
  switch (name.size()) {
    case 10: return status == 101 || !http::Fields::NameEquals(name, "Connection");
    case 14:
      return exchange_.body_allowed || exchange_.head_request || !http::Fields::NameEquals(name, "Content-Length");
    case 17: return !http::Fields::NameEquals(name, "Transfer-Encoding");
    default: return true;
  }
}

template <class Stream>
void H1Connection<Stream>::serializeHead(int status, bool interim) {
  // The status line and fields are written in one pass into room for all
  // of them. A final head leaves room for the framing and date fields and a
  // small body, which `commitHead` adds.
  char code[16];
  const std::string_view code_text(code, std::to_chars(code, code + sizeof code, status).ptr);
  const std::string_view reason = StatusText(status);
  std::size_t size = 9 + code_text.size() + 1 + reason.size() + 2 + (interim ? 2 : 0);
  for (const auto& f : exchange_.response_headers) size += f.name.size() + 2 + f.value.size() + 2;
  std::string& out = exchange_.out;
  const std::size_t at = out.size();
  if (!interim) out.reserve(at + size + kHeadRoom);
  out.resize_and_overwrite(at + size, [&](char* begin, std::size_t) {
    char* p = begin + at;
    const auto put = [&p](std::string_view text) {
      std::memcpy(p, text.data(), text.size());
      p += text.size();
    };
    put("HTTP/1.1 ");
    put(code_text);
    put(" ");
    put(reason);
    put("\r\n");
    for (const auto& f : exchange_.response_headers) {
      if (!headField(f.name, status, interim)) continue;
      put(f.name);
      put(": ");
      putSafeValue(p, f.value);
      put("\r\n");
    }
    if (interim) put("\r\n");
    return static_cast<std::size_t>(p - begin);
  });
}

template <class Stream>
asio::awaitable<Result<void>> H1Connection<Stream>::writeHeader(int status) {
  if (auto u = unusable(); !u) co_return u;
  if (exchange_.committed) co_return Result<void>{};
  if (status < 100 || status > 999) status = 500;
  if (status >= 100 && status < 200 && status != 101) {
    // Interim answers go out at once and leave the final one open.
    if (status == 100) {
      if (exchange_.continue_sent) co_return Result<void>{};
      exchange_.continue_sent = true;
    }
    serializeHead(status, true);
    co_return co_await pushOutput();
  }
  exchange_.committed = true;
  exchange_.status = status;
  exchange_.body_allowed = !exchange_.head_request && status != 204 && status != 304 && status >= 200;
  if (auto v = exchange_.response_headers.Get("Content-Length"); v && exchange_.body_allowed) {
    if (const auto n = http::ParseContentLength(*v)) {
      exchange_.has_length = true;
      exchange_.length_left = *n;
    } else {
      exchange_.response_headers.Remove("Content-Length");
    }
  }
  if (auto c = exchange_.response_headers.Get("Connection"); c && http::HasToken(*c, "close"))
    exchange_.close_after = true;
  serializeHead(status, false);
  if (status == 101) {
    exchange_.switched = true;
    exchange_.head_written = true;
    exchange_.body_allowed = false;
    exchange_.out.append("\r\n");
    co_return co_await pushOutput();
  }
  co_return Result<void>{};
}

template <class Stream>
void H1Connection<Stream>::commitHead(std::optional<std::size_t> final_size, bool with_trailers) {
  exchange_.head_written = true;
  // The head is in the output already: the framing and date fields, and a
  // body held back so far, follow it.
  exchange_.out.reserve(exchange_.out.size() + kFramingRoom + exchange_.deferred.size());
  if (exchange_.body_allowed && !exchange_.has_length) {
    if (final_size && !with_trailers) {
      char length[24];
      exchange_.out.append("Content-Length: ")
          .append(length, std::to_chars(length, length + sizeof length, *final_size).ptr)
          .append("\r\n");
      exchange_.has_length = true;
      exchange_.length_left = *final_size;
    } else if (request_.version >= 11) {
      exchange_.out.append("Transfer-Encoding: chunked\r\n");
      exchange_.chunked = true;
    } else {
      // HTTP/1.0 has no chunks: the end of the connection ends the body.
      exchange_.close_after = true;
    }
  }
  if (exchange_.close_after) {
    exchange_.out.append("Connection: close\r\n");
  } else if (request_.version == 10) {
    exchange_.out.append("Connection: keep-alive\r\n");
  }
  if (!exchange_.response_headers.Has("Date")) {
    exchange_.out.append("Date: ");
    exchange_.out.append(HttpDate());
    exchange_.out.append("\r\n");
  }
  exchange_.out.append("\r\n");
  if (!exchange_.deferred.empty()) {
    std::string pending;
    pending.swap(exchange_.deferred);
    (void)appendBody(pending);
  }
}

template <class Stream>
Result<void> H1Connection<Stream>::appendBody(std::span<const char> bytes) {
  if (bytes.empty()) return {};
  if (exchange_.has_length) {
    if (bytes.size() > exchange_.length_left) {
      exchange_.out.append(bytes.data(), static_cast<std::size_t>(exchange_.length_left));
      exchange_.length_left = 0;
      return Fail("body longer than its Content-Length");
    }
    exchange_.length_left -= bytes.size();
    exchange_.out.append(bytes.data(), bytes.size());
    return {};
  }
  if (exchange_.chunked) {
    fmt::format_to(std::back_inserter(exchange_.out), "{:x}\r\n", bytes.size());
    exchange_.out.append(bytes.data(), bytes.size());
    exchange_.out.append("\r\n");
    return {};
  }
  exchange_.out.append(bytes.data(), bytes.size());
  return {};
}

template <class Stream>
asio::awaitable<Result<void>> H1Connection<Stream>::write(std::span<const char> bytes) {
  if (auto u = unusable(); !u) co_return u;
  if (!exchange_.committed) {
    if (auto w = co_await writeHeader(200); !w) co_return w;
  }
  if (exchange_.finished) co_return Fail("response already finished");
  if (!exchange_.body_allowed) co_return Result<void>{};
  if (!exchange_.head_written) {
    if (exchange_.deferred.size() + bytes.size() <= kDeferredBodyLimit) {
      exchange_.deferred.append(bytes.data(), bytes.size());
      co_return Result<void>{};
    }
    commitHead(std::nullopt, false);
  }
  if (bytes.size() >= kDirectWrite && !exchange_.chunked &&
      (!exchange_.has_length || bytes.size() <= exchange_.length_left)) {
    co_return co_await writeDirect(bytes);
  }
  auto appended = appendBody(bytes);
  if (exchange_.out.size() >= kFlushThreshold || !appended) {
    if (auto p = co_await pushOutput(); !p) co_return p;
  }
  co_return appended;
}

template <class Stream>
asio::awaitable<Result<void>> H1Connection<Stream>::writeDirect(std::span<const char> bytes) {
  if (exchange_.has_length) exchange_.length_left -= bytes.size();
  // What waits in the buffer goes out with the start of the body in one
  // full record; the rest is written from the caller's memory, uncopied.
  const std::size_t fill = std::min(bytes.size(), kFlushThreshold - std::min(kFlushThreshold, exchange_.out.size()));
  exchange_.out.append(bytes.data(), fill);
  if (auto p = co_await pushOutput(); !p) co_return p;
  auto w = co_await stream_->WriteAll(bytes.subspan(fill));
  if (!w) exchange_.broken = true;
  co_return w;
}

template <class Stream>
asio::awaitable<Result<void>> H1Connection<Stream>::flush() {
  if (auto u = unusable(); !u) co_return u;
  if (!exchange_.committed) {
    if (auto w = co_await writeHeader(200); !w) co_return w;
  }
  if (!exchange_.head_written) commitHead(std::nullopt, false);
  co_return co_await pushOutput();
}

template <class Stream>
asio::awaitable<Result<void>> H1Connection<Stream>::finish(const http::Fields* trailers) {
  if (auto u = unusable(); !u) co_return u;
  if (exchange_.finished) co_return Result<void>{};
  if (!exchange_.committed) {
    if (auto w = co_await writeHeader(200); !w) co_return w;
  }
  const bool with_trailers = trailers != nullptr && !trailers->empty();
  if (!exchange_.head_written) commitHead(exchange_.deferred.size(), with_trailers);
  exchange_.finished = true;
  if (exchange_.chunked) {
    exchange_.out.append("0\r\n");
    if (with_trailers) {
      for (const auto& f : *trailers) {
        if (!IsToken(f.name)) continue;
        exchange_.out.append(f.name);
        exchange_.out.append(": ");
        appendSafeValue(exchange_.out, f.value);
        exchange_.out.append("\r\n");
      }
    }
    exchange_.out.append("\r\n");
  }
  if (exchange_.has_length && exchange_.length_left > 0) {
    // Fewer bytes than declared: the client must see a cut connection.
    auto p = co_await pushOutput();
    abort();
    co_return Fail("body shorter than its Content-Length");
  }
  co_return co_await pushOutput();
}

template <class Stream>
void H1Connection<Stream>::abort() {
  if (hijacked_ || exchange_.aborted) return;
  exchange_.aborted = true;
  stream_->Close();
}

template <class Stream>
asio::awaitable<Result<void>> H1Connection<Stream>::pushOutput() {
  if (exchange_.out.empty()) co_return Result<void>{};
  auto w = co_await stream_->WriteAll(exchange_.out);
  exchange_.out.clear();
  if (!w) exchange_.broken = true;
  co_return w;
}

template <class Stream>
asio::awaitable<Result<std::unique_ptr<io::Stream>>> H1Connection<Stream>::hijack() {
  if (hijacked_) co_return Fail("connection already taken over");
  if (!exchange_.switched || !exchange_.upgrade_request)
    co_return Fail("hijack needs a 101 answer to an upgrade request");
  if (auto p = co_await pushOutput(); !p) co_return Fail(p.error());
  hijacked_ = true;
  std::string pending(in_.view());
  in_.release();
  co_return std::unique_ptr<io::Stream>(std::make_unique<HijackedStream<Stream>>(stream_, std::move(pending)));
}

template <class Stream>
asio::awaitable<void> serveHttp1(std::shared_ptr<Stream> stream, http::Handler& handler, std::string remote_addr,
                                 ConnectionBounds bounds, std::unique_ptr<Watchdog> deadline, bool resumed);

// What a parked connection keeps; everything else is made again for its
// next request.
template <class Stream>
struct Parked {
  std::shared_ptr<Stream> stream;
  http::Handler& handler;
  std::string remote_addr;
  ConnectionBounds bounds;
  // Armed for the rest of the idle time. Declared last: destroyed first.
  std::unique_ptr<Watchdog> deadline;
};

// The readiness wait of a parked connection, which owns it: the client's
// next bytes serve it again, a close (its deadline's, the server's) drops it.
template <class Stream>
class Wake {
 public:
  // Memory of its own size: the wait may last until the idle time ends.
  using allocator_type = io::ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  explicit Wake(std::unique_ptr<Parked<Stream>> parked) : parked_(std::move(parked)) {}
  void operator()(const boost::system::error_code& ec) {
    Parked<Stream>& p = *parked_;
    if (io::WaitFailed(ec)) {
      p.stream->Close();
      return;
    }
    // The connection's next deadline is armed as it starts.
    p.deadline->Disarm();
    const auto executor = p.stream->socket().get_executor();
    asio::co_spawn(
        executor,
        serveHttp1(std::move(p.stream), p.handler, std::move(p.remote_addr), p.bounds, std::move(p.deadline), true),
        asio::detached);
  }

 private:
  std::unique_ptr<Parked<Stream>> parked_;
};

template <class Stream>
asio::awaitable<void> serveHttp1(std::shared_ptr<Stream> stream, http::Handler& handler, std::string remote_addr,
                                 ConnectionBounds bounds, std::unique_ptr<Watchdog> deadline, bool resumed) {
  std::chrono::steady_clock::time_point idle_until;
  {
    const auto executor = co_await asio::this_coro::executor;
    H1Connection<Stream> conn(stream, handler, std::move(remote_addr), bounds, *deadline, executor, resumed);
    // The handler runs inside the connection's coroutine, which the
    // connection cancels through its own slot when the client goes away:
    // one coroutine per connection instead of two spawned for every request.
    co_await asio::co_spawn(executor, conn.Run(),
                            asio::bind_cancellation_slot(conn.HandlerCancelSlot(), asio::use_awaitable));
    if (!conn.Parked()) co_return;
    remote_addr = conn.TakeRemoteAddr();
    idle_until = conn.IdleUntil();
  }
  // Parked: the coroutines end here, and the connection waits for its next
  // request with no more than its stream, its address and its deadline.
  // (Most addresses fit a string's own storage.)
  remote_addr.shrink_to_fit();
  const auto left =
      std::max(idle_until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  // The record owns both the stream and the deadline, which it destroys
  // (disarms) first.
  deadline->Arm(left, [raw = stream.get()] { raw->Close(); });
  auto& socket = stream->socket();
  io::AsyncWaitReadable(socket, Wake<Stream>(std::make_unique<Parked<Stream>>(Parked<Stream>{
                                    std::move(stream), handler, std::move(remote_addr), bounds, std::move(deadline)})));
}

}  // namespace

template <class Stream>
asio::awaitable<void> ServeHttp1(std::shared_ptr<Stream> stream, http::Handler& handler, std::string remote_addr,
                                 ConnectionBounds bounds, std::unique_ptr<Watchdog> deadline) {
  return serveHttp1(std::move(stream), handler, std::move(remote_addr), bounds, std::move(deadline), false);
}

template asio::awaitable<void> ServeHttp1<ssl::TlsStream>(std::shared_ptr<ssl::TlsStream>, http::Handler&, std::string,
                                                          ConnectionBounds, std::unique_ptr<Watchdog>);
template asio::awaitable<void> ServeHttp1<PlainStream>(std::shared_ptr<PlainStream>, http::Handler&, std::string,
                                                       ConnectionBounds, std::unique_ptr<Watchdog>);

}  // namespace kestle::net::server
