#include "net/client/http1_client.hpp"

#include <cassert>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "common/text.hpp"
#include "net/client/child_task.hpp"
#include "net/client/response_head.hpp"
#include "net/http/host_port.hpp"
#include "net/io/block_cache.hpp"

namespace kestle::net::client {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;
// Literals as views: appended without measuring them at run time.
using namespace std::string_view_literals;

constexpr std::uint32_t kHeaderLimit = 1 << 20;  // response head and trailers
constexpr std::size_t kFirstRead = 8 * 1024;     // bytes asked of the socket at first: most answers are small
constexpr std::size_t kReadChunk = 64 * 1024;    // bytes asked per read once a read filled its space
constexpr std::size_t kBodyChunk = 64 * 1024;    // request body bytes per write
constexpr std::size_t kChunkHeadroom = 18;       // room for "<hex size>\r\n" before the data

bool validTarget(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool idempotent(const http::UpstreamRequest& req) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" || req.method == "TRACE") return true;
  return req.headers.Has("Idempotency-Key") || req.headers.Has("X-Idempotency-Key");
}

bool hasBody(const http::UpstreamRequest& req) { return req.body != nullptr && req.content_length != 0; }

// Framing and Host are ours to write; a copy from the client would
// contradict them. The length rules out most names at once.
bool ownedByTransport(std::string_view name) {
  switch (name.size()) {
    case 4: return http::Fields::NameEquals(name, "Host");
    case 14: return http::Fields::NameEquals(name, "Content-Length");
    case 17: return http::Fields::NameEquals(name, "Transfer-Encoding");
    default: return false;
  }
}

// Whether the calling coroutine was asked to stop (its client went away).
asio::awaitable<bool> wasCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The chunked body of a response, decoded by Beast's parser, which keeps the
// trailer fields in our own field list and copies body bytes straight into
// the reader's buffer. The head is read before, by `ResponseHeadParser`: this
// parser starts from a head of its own that declares the chunked framing with
// the answer's version and Connection tokens, so that its keep-alive decision
// (which a trailer can still change) is the one the whole answer gives.
class ChunkedBody final : public bhttp::basic_parser<false> {
 public:
  explicit ChunkedBody(const ResponseHead& head) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
    // Written on the stack: at most 90 bytes.
    char start[128];
    std::size_t size = 0;
    const auto add = [&](std::string_view text) {
      std::memcpy(start + size, text.data(), text.size());
      size += text.size();
    };
    add(head.version == 11 ? "HTTP/1.1 200 OK\r\n"sv : "HTTP/1.0 200 OK\r\n"sv);
    if (head.connection_close) add("Connection: close\r\n"sv);
    if (head.connection_keep_alive) add("Connection: keep-alive\r\n"sv);
    add("Transfer-Encoding: chunked\r\n\r\n"sv);
    error_code ec;
    [[maybe_unused]] const std::size_t used = put(asio::buffer(start, size), ec);
    assert(!ec && used == size && is_header_done());
    eager(true);
  }

  http::Fields trailers;

  void SetTarget(std::span<char> target) {
    dest_ = target;
    copied_ = 0;
  }
  std::size_t Copied() const { return copied_; }

 private:
  using string_view = beast::string_view;
  void on_request_impl(bhttp::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, string_view name, string_view value, error_code&) override {
    // The fields of the head above are ours; only trailers are kept.
    if (is_header_done()) trailers.Add(std::string_view(name), std::string_view(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec) {
    const std::size_t n = std::min(body.size(), dest_.size() - copied_);
    if (n != 0) std::memcpy(dest_.data() + copied_, body.data(), n);
    copied_ += n;
    // need_buffer stops the parser until the reader brings a fresh buffer.
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  std::span<char> dest_;
  std::size_t copied_ = 0;
};

// Storage of an exchange's input buffer. Its first block, one first read's
// size, comes from a per-thread cache and goes back there: most answers fit
// it, so most exchanges allocate nothing for their input. Other sizes (an
// answer that grew the buffer) come from the heap.
class InputAllocator {
 public:
  using value_type = char;
  template <class U>
  struct rebind {
    static_assert(std::is_same_v<U, char>);
    using other = InputAllocator;
  };

  char* allocate(std::size_t n) {
    return n == kFirstRead ? FirstReads::Take().release() : std::allocator<char>().allocate(n);
  }
  void deallocate(char* p, std::size_t n) {
    if (n == kFirstRead) {
      FirstReads::Give(std::unique_ptr<char[]>(p));
    } else {
      std::allocator<char>().deallocate(p, n);
    }
  }
  bool operator==(const InputAllocator&) const = default;

 private:
  using FirstReads = io::BlockCache<kFirstRead, 16>;
};

// One request/response exchange on one connection. Shared between the
// response body reader and the request body writer, so that whichever ends
// last frees it.
struct Exchange {
  std::unique_ptr<UpstreamStream> stream;
  std::shared_ptr<IdlePool> pool;
  std::shared_ptr<const std::string> key;
  bool head_request = false;
  bool has_body = false;

  // The head being read (reset whole for each head, after an interim answer).
  ResponseHeadParser head_parser{kHeaderLimit};
  ResponseHead head;
  // The decoder of a chunked body.
  std::optional<ChunkedBody> chunks;
  beast::basic_flat_buffer<InputAllocator> in;
  std::size_t read_size = kFirstRead;
  bool got_bytes = false;
  // The last read filled all the space it had: the socket likely holds more.
  bool read_full = false;

  ChildTask writer;
  bool write_finished = false;
  std::optional<Error> write_error;

  // Reads more bytes into `in`; 0 means the upstream closed the connection.
  asio::awaitable<Result<std::size_t>> readMore() {
    auto space = in.prepare(read_size);
    auto n = co_await stream->ReadSome(std::span<char>(static_cast<char*>(space.data()), space.size()));
    read_full = false;
    if (n && *n > 0) {
      in.commit(*n);
      got_bytes = true;
      // A full read means a large answer: ask for more at a time from now on.
      read_full = *n == space.size();
      if (read_full) read_size = kReadChunk;
    }
    co_return n;
  }

  // Parses input until the response head is complete.
  asio::awaitable<Result<void>> readHead() {
    for (;;) {
      if (in.size() > 0) {
        // The head stays in `in` until it is complete: the parser goes on
        // from the first line it could not finish.
        const std::string_view bytes(static_cast<const char*>(in.data().data()), in.size());
        const auto parsed = head_parser.Parse(bytes, head_request, head);
        if (parsed.state == ResponseHeadParser::State::kComplete) {
          in.consume(parsed.consumed);
          co_return Result<void>{};
        }
        if (parsed.state == ResponseHeadParser::State::kMalformed) {
          co_return Failf("malformed HTTP response: {}", parsed.error);
        }
      }
      auto n = co_await readMore();
      if (!n) co_return Fail(n.error().Wrap("read response"));
      if (*n == 0) {
        co_return Fail(got_bytes ? "read response: unexpected EOF" : "read response: upstream closed the connection");
      }
    }
  }

  // Stops the request body writer and waits until it no longer runs.
  asio::awaitable<void> stopWriter() {
    writer.Cancel();
    co_await writer.Join();
  }
};

asio::awaitable<Result<void>> writeChunkedEnd(UpstreamStream& stream, const http::Fields& trailers) {
  std::string last = "0\r\n";
  for (const auto& f : trailers) {
    if (!http::IsToken(f.name) || !http::IsValidFieldValue(f.value)) continue;
    last.append(f.name).append(": "sv).append(f.value).append("\r\n"sv);
  }
  last.append("\r\n"sv);
  co_return co_await stream.WriteAll(std::span<const char>(last));
}

// Copies the request body upstream, framed by its declared length or as
// chunks. A failing request body closes the connection at once, so the
// upstream never takes a cut-short body for a whole one.
asio::awaitable<void> sendBody(std::shared_ptr<Exchange> x, http::BodyReader* body, std::int64_t length) {
  const bool chunked = length < 0;
  std::vector<char> buffer(kChunkHeadroom + kBodyChunk + 2);
  char* const data = buffer.data() + kChunkHeadroom;
  std::int64_t sent = 0;
  auto fail = [&](Error error) {
    x->write_error = std::move(error);
    x->stream->Close();
  };
  for (;;) {
    auto n = co_await body->Read(std::span<char>(data, kBodyChunk));
    if (!n) {
      fail(n.error().Wrap("read request body"));
      co_return;
    }
    if (*n == 0) {
      if (!chunked && sent != length) {
        fail(Error(fmt::format("request body ended after {} of {} declared bytes", sent, length)));
        co_return;
      }
      if (chunked) {
        if (auto w = co_await writeChunkedEnd(*x->stream, body->Trailers()); !w) {
          x->write_error = w.error().Wrap("write request body");
          co_return;
        }
      }
      x->write_finished = true;
      co_return;
    }
    if (!chunked && sent + static_cast<std::int64_t>(*n) > length) {
      fail(Error(fmt::format("request body longer than its declared {} bytes", length)));
      co_return;
    }
    sent += static_cast<std::int64_t>(*n);
    std::span<const char> out(data, *n);
    if (chunked) {
      char hex[16];
      const auto [end, ec] = std::to_chars(hex, hex + sizeof(hex), *n, 16);
      const std::size_t hex_len = static_cast<std::size_t>(end - hex);
      char* start = data - hex_len - 2;
      std::memcpy(start, hex, hex_len);
      start[hex_len] = '\r';
      start[hex_len + 1] = '\n';
      data[*n] = '\r';
      data[*n + 1] = '\n';
      out = std::span<const char>(start, hex_len + 2 + *n + 2);
    }
    if (auto w = co_await x->stream->WriteAll(out); !w) {
      // The upstream stopped reading; its answer (or its reset) is still read.
      x->write_error = w.error().Wrap("write request body");
      co_return;
    }
  }
}

// The body of a response whose head arrived: reads the rest of the message
// from the connection into the caller's buffers.
class Http1Body final : public http::BodyReader {
 public:
  // Bytes read past the head are body bytes the first `Read` hands out at once.
  explicit Http1Body(std::shared_ptr<Exchange> x)
      : x_(std::move(x)), framing_(x_->head.framing), buffered_(x_->in.size() > 0) {
    switch (framing_) {
      case BodyFraming::kLength: remaining_ = *x_->head.content_length; break;
      case BodyFraming::kUntilClose: remaining_ = std::numeric_limits<std::uint64_t>::max(); break;
      case BodyFraming::kChunked: x_->chunks.emplace(x_->head); break;
      case BodyFraming::kNone: break;
    }
  }
  ~Http1Body() override {
    // Normally the body was read to its end or closed; otherwise stop the
    // writer without waiting (the exchange stays alive until it has ended).
    if (!done_) {
      x_->stream->Close();
      x_->writer.Cancel();
    }
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override {
    if (failed_) co_return Fail(*failed_);
    if (done_) co_return std::size_t{0};
    if (framing_ == BodyFraming::kChunked) co_return co_await readChunked(buffer);
    if (complete()) {
      co_await finish();
      co_return std::size_t{0};
    }
    co_return co_await readDirect(buffer);
  }

  const http::Fields& Trailers() const override { return x_->chunks ? x_->chunks->trailers : no_trailers_; }

  bool Ready() const override { return done_ || complete() || buffered_ || x_->read_full; }

  asio::awaitable<void> Close() override {
    if (done_ || failed_) co_return;
    if (complete()) {
      co_await finish();
      co_return;
    }
    done_ = true;
    x_->stream->Close();
    co_await x_->stopWriter();
  }

 private:
  bool complete() const {
    switch (framing_) {
      case BodyFraming::kNone: return true;
      case BodyFraming::kLength: return remaining_ == 0;
      case BodyFraming::kChunked: return x_->chunks->is_done();
      case BodyFraming::kUntilClose: break;
    }
    return false;
  }

  // A body of declared length, or one that runs until the close, needs no
  // parsing: after what was read with the head, the socket reads straight
  // into the caller's buffer.
  asio::awaitable<Result<std::size_t>> readDirect(std::span<char> buffer) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
    std::size_t n = 0;
    if (x_->in.size() > 0) {
      n = std::min(want, x_->in.size());
      std::memcpy(buffer.data(), x_->in.data().data(), n);
      x_->in.consume(n);
      buffered_ = x_->in.size() > 0;
    } else {
      auto got = co_await x_->stream->ReadSome(buffer.first(want));
      if (!got) co_return co_await fail(got.error().Wrap("read response body"));
      if (*got == 0) {
        if (framing_ != BodyFraming::kUntilClose) co_return co_await fail(Error("read response body: unexpected EOF"));
        co_await finish();
        co_return std::size_t{0};
      }
      n = *got;
      x_->read_full = n == want;
    }
    remaining_ -= n;
    co_return n;
  }

  // A chunked body goes through the decoder, by way of `in`.
  asio::awaitable<Result<std::size_t>> readChunked(std::span<char> buffer) {
    auto& chunks = *x_->chunks;
    for (;;) {
      if (chunks.is_done()) {
        co_await finish();
        co_return std::size_t{0};
      }
      if (x_->in.size() > 0) {
        error_code ec;
        chunks.SetTarget(buffer);
        const std::size_t used = chunks.put(x_->in.data(), ec);
        x_->in.consume(used);
        // need_buffer: the caller's buffer is full and body bytes wait in `in`.
        buffered_ = ec == bhttp::error::need_buffer;
        if (buffered_) ec = {};
        if (ec && ec != bhttp::error::need_more) {
          co_return co_await fail(Error(fmt::format("malformed response body: {}", ec.message())));
        }
        if (chunks.Copied() > 0) co_return chunks.Copied();
        if (chunks.is_done()) continue;
        if (!ec && used > 0 && x_->in.size() > 0) continue;
        if (x_->in.size() > kHeaderLimit + kReadChunk) {
          co_return co_await fail(Error("malformed response body: trailers too large"));
        }
      }
      auto n = co_await x_->readMore();
      if (!n) co_return co_await fail(n.error().Wrap("read response body"));
      if (*n == 0) {
        error_code ec;
        chunks.put_eof(ec);
        if (ec) co_return co_await fail(Error("read response body: unexpected EOF"));
      }
    }
  }

  asio::awaitable<Result<std::size_t>> fail(Error error) {
    failed_ = std::move(error);
    done_ = true;
    x_->stream->Close();
    co_await x_->stopWriter();
    co_return Fail(*failed_);
  }

  // The message is complete: the connection goes back to the pool when
  // nothing about it is in doubt.
  asio::awaitable<void> finish() {
    done_ = true;
    const bool keep_alive = x_->chunks ? x_->chunks->keep_alive() : x_->head.KeepAlive();
    bool reusable = keep_alive && x_->in.size() == 0;
    if (x_->has_body) {
      if (x_->writer.Running()) co_await x_->stopWriter();
      reusable = reusable && x_->write_finished;
    }
    if (reusable && x_->pool && x_->key && x_->stream->IsOpen()) {
      x_->pool->Put(*x_->key, std::move(x_->stream));
    } else {
      x_->stream->Close();
    }
  }

  std::shared_ptr<Exchange> x_;
  const BodyFraming framing_;
  bool buffered_ = false;
  // Body bytes still to come (kLength, kUntilClose).
  std::uint64_t remaining_ = 0;
  bool done_ = false;
  std::optional<Error> failed_;
  http::Fields no_trailers_;
};

class EmptyBody final : public http::BodyReader {
 public:
  asio::awaitable<Result<std::size_t>> Read(std::span<char>) override { co_return std::size_t{0}; }
  const http::Fields& Trailers() const override { return trailers_; }

 private:
  http::Fields trailers_;
};

}  // namespace

Result<std::string> SerializeRequestHead(const http::UpstreamRequest& req) {
  if (!http::IsToken(req.method)) return Failf("invalid method {}", Quote(req.method));
  if (!validTarget(req.target)) return Failf("invalid request target {}", Quote(req.target));
  std::string joined_host;
  std::string_view host = req.host_header;
  if (host.empty()) host = joined_host = http::JoinHostPort(req.host, req.port);
  if (!http::IsValidFieldValue(host)) return Failf("invalid Host header {}", Quote(host));

  // The framing line, when one is due.
  char framing_line[48];
  std::size_t framing_size = 0;
  const auto setFraming = [&](std::string_view line) {
    std::memcpy(framing_line, line.data(), line.size());
    framing_size = line.size();
  };
  if (hasBody(req)) {
    if (req.content_length > 0) {
      constexpr auto kName = "Content-Length: "sv;
      std::memcpy(framing_line, kName.data(), kName.size());
      char* end =
          std::to_chars(framing_line + kName.size(), framing_line + sizeof framing_line - 2, req.content_length).ptr;
      *end++ = '\r';
      *end++ = '\n';
      framing_size = static_cast<std::size_t>(end - framing_line);
    } else {
      setFraming("Transfer-Encoding: chunked\r\n"sv);
    }
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    setFraming("Content-Length: 0\r\n"sv);
  }

  // One pass checks and writes every field, into room for all of them.
  constexpr auto kVersionAndHost = " HTTP/1.1\r\nHost: "sv;
  std::size_t size = req.method.size() + 1 + req.target.size() + kVersionAndHost.size() + host.size() + 2;
  for (const auto& f : req.headers) size += f.name.size() + f.value.size() + 4;
  size += framing_size + 2;

  std::string head;
  const http::Fields::Field* invalid = nullptr;
  head.resize_and_overwrite(size, [&](char* begin, std::size_t) {
    char* out = begin;
    const auto put = [&out](std::string_view text) {
      std::memcpy(out, text.data(), text.size());
      out += text.size();
    };
    put(req.method);
    put(" "sv);
    put(req.target);
    put(kVersionAndHost);
    put(host);
    put("\r\n"sv);
    for (const auto& f : req.headers) {
      if (ownedByTransport(f.name)) continue;
      if (!http::IsToken(f.name) || !http::IsValidFieldValue(f.value)) {
        invalid = &f;
        return std::size_t{0};
      }
      put(f.name);
      put(": "sv);
      put(f.value);
      put("\r\n"sv);
    }
    put(std::string_view(framing_line, framing_size));
    put("\r\n"sv);
    return static_cast<std::size_t>(out - begin);
  });
  if (invalid != nullptr) {
    if (!http::IsToken(invalid->name)) return Failf("invalid header field name {}", Quote(invalid->name));
    return Failf("invalid header field value for {}", Quote(invalid->name));
  }
  return head;
}

asio::awaitable<Result<http::UpstreamResponse>> RoundTripHttp1(std::unique_ptr<UpstreamStream> stream,
                                                               http::UpstreamRequest& req,
                                                               std::shared_ptr<IdlePool> pool,
                                                               std::shared_ptr<const std::string> key,
                                                               Http1Failure& failure) {
  failure = {};
  auto head = SerializeRequestHead(req);
  if (!head) co_return Fail(head.error());

  auto x = std::make_shared<Exchange>();
  x->stream = std::move(stream);
  x->pool = std::move(pool);
  x->key = std::move(key);
  x->head_request = req.method == "HEAD";
  x->has_body = hasBody(req);

  // The head nearly always fits the socket's buffer: it goes out at once, and
  // only what did not fit waits for a write.
  std::span<const char> unsent(*head);
  unsent = unsent.subspan(x->stream->TrySend(unsent));
  Result<void> w;
  if (!unsent.empty()) w = co_await x->stream->WriteAll(unsent);
  if (!w) {
    x->stream->Close();
    // (No co_await inside && or ||: g++ 12 miscompiles it.)
    const bool cancelled = co_await wasCancelled();
    failure.retryable = !x->has_body && !cancelled;
    co_return Fail(w.error().Wrap("write request"));
  }
  if (x->has_body) {
    x->writer.Start(co_await asio::this_coro::executor, sendBody(x, req.body, req.content_length));
  }

  for (;;) {
    x->head_parser = ResponseHeadParser(kHeaderLimit);
    x->head = {};
    if (auto r = co_await x->readHead(); !r) {
      x->stream->Close();
      co_await x->stopWriter();
      const bool cancelled = co_await wasCancelled();
      failure.retryable = !x->has_body && !x->got_bytes && idempotent(req) && !cancelled;
      co_return Fail(x->write_error ? *x->write_error : r.error());
    }
    const int status = x->head.status;
    if (status >= 100 && status < 200 && status != 101) continue;  // interim answers are not passed on
    break;
  }

  http::UpstreamResponse response;
  response.status = x->head.status;
  response.headers = std::move(x->head.fields);
  // (A head never declares both a length and chunked framing.)
  const auto length = x->head.content_length;
  response.content_length = length ? static_cast<std::int64_t>(*length) : -1;

  if (response.status == 101) {
    co_await x->stopWriter();
    const auto rest = x->in.data();
    x->stream->Unread(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
    x->in.clear();
    response.upgraded = std::move(x->stream);
    response.body = std::make_unique<EmptyBody>();
    co_return response;
  }
  response.body = std::make_unique<Http1Body>(std::move(x));
  co_return response;
}

}  // namespace kestle::net::client
