#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "common/error.hpp"

/// A thin RAII layer over an nghttp2 session for both sides of a connection.
/// The session does no I/O: the owner feeds received bytes with `Receive`
/// and drains bytes to send with `Send`, from one strand.
namespace kestle::net::h2 {

/// Receives the session's events. Every method runs inside an nghttp2
/// callback: it must only record state and return 0 or an nghttp2 error code
/// (NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE resets the one stream,
/// NGHTTP2_ERR_CALLBACK_FAILURE ends the session). It must never throw,
/// suspend, or call back into the session (no submit, Receive or Send).
class Events {
 public:
  virtual ~Events() = default;
  virtual int OnBeginHeaders(const nghttp2_frame& frame) noexcept = 0;
  virtual int OnHeader(const nghttp2_frame& frame, std::string_view name, std::string_view value) noexcept = 0;
  virtual int OnFrameRecv(const nghttp2_frame& frame) noexcept = 0;
  virtual int OnDataChunk(std::int32_t stream_id, std::span<const std::uint8_t> data) noexcept = 0;
  virtual int OnStreamClose(std::int32_t stream_id, std::uint32_t error_code) noexcept = 0;
  /// Fills a DATA frame of stream `stream_id` (the data provider of
  /// `SubmitResponse`/`SubmitRequest`): copy up to `buffer.size()` bytes and
  /// return their count; set NGHTTP2_DATA_FLAG_EOF (and, to send trailers
  /// afterwards, NGHTTP2_DATA_FLAG_NO_END_STREAM) in `flags`; return
  /// NGHTTP2_ERR_DEFERRED when no bytes are there yet (resume with `ResumeData`).
  virtual ssize_t OnReadData(std::int32_t stream_id, std::span<std::uint8_t> buffer, std::uint32_t& flags) noexcept = 0;
};

/// A header field to submit; names must be lower case.
struct HeaderRef {
  std::string_view name;
  std::string_view value;
};

/// Session settings; zero keeps nghttp2's default.
struct Options {
  std::uint32_t max_concurrent_streams = 0;
  std::uint32_t max_header_list_size = 0;
  std::uint32_t initial_window_size = 0;
  /// The connection-level receive window (stream 0).
  std::int32_t connection_window_size = 0;
  /// CONTINUATION frames one header block may have before the session ends
  /// the connection (nghttp2's default is 8).
  std::size_t max_continuations = 0;
  /// Flow-control windows grow only through `Consume`, so bytes the owner has
  /// not yet passed on do not open the window.
  bool manual_window_update = true;
};

class Session {
 public:
  /// A server session: the client's preface is expected first; the server's
  /// SETTINGS frame with `options` is queued for sending.
  static Result<std::unique_ptr<Session>> Server(Events& events, const Options& options);
  /// A client session: the preface and SETTINGS are queued for sending.
  static Result<std::unique_ptr<Session>> Client(Events& events, const Options& options);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  nghttp2_session* get() const { return session_; }

  /// Processes received bytes. A negative nghttp2 error code means the
  /// session is broken (a GOAWAY may be queued: drain `Send` before closing).
  int Receive(std::span<const std::uint8_t> bytes) noexcept;

  /// Appends the bytes nghttp2 wants to send to `out`, stopping once `out`
  /// holds at least `limit` bytes. Returns false on a fatal session error.
  bool Send(std::string& out, std::size_t limit) noexcept;

  bool WantRead() const noexcept { return nghttp2_session_want_read(session_) != 0; }
  bool WantWrite() const noexcept { return nghttp2_session_want_write(session_) != 0; }

  /// Submits response headers; with `with_body` the body is pulled through
  /// `Events::OnReadData`, otherwise the HEADERS frame ends the stream.
  int SubmitResponse(std::int32_t stream_id, int status, std::span<const HeaderRef> headers, bool with_body);
  /// Submits interim (1xx) headers.
  int SubmitInterim(std::int32_t stream_id, int status);
  /// Submits a request (pseudo-headers first in `headers`); returns the new
  /// stream id or a negative error code.
  std::int32_t SubmitRequest(std::span<const HeaderRef> headers, bool with_body, void* stream_data);
  int SubmitTrailers(std::int32_t stream_id, std::span<const HeaderRef> trailers);
  int ResetStream(std::int32_t stream_id, std::uint32_t error_code);
  int ResumeData(std::int32_t stream_id);
  /// Returns `bytes` of stream `stream_id` to the flow-control windows
  /// (stream 0 or a closed stream: the connection window only).
  void Consume(std::int32_t stream_id, std::size_t bytes);
  /// Queues GOAWAY with the last processed stream and ends the session
  /// once it is sent.
  int Terminate(std::uint32_t error_code);

  void* StreamData(std::int32_t stream_id) const;
  int SetStreamData(std::int32_t stream_id, void* data);

  /// Gives the pages of the session's frame buffer back to the system; they
  /// come back, zeroed, at the next send. The buffer (about 16 KiB) holds
  /// bytes only while `Send` packs them, so an idle connection need not
  /// keep it in memory. Pages of the stream map that hold only zeros (no
  /// stream open) go back as well: reading them again gives the same zeros.
  /// Call between sends.
  void ReleaseIdleMemory() noexcept;

 private:
  Session() = default;
  static Result<std::unique_ptr<Session>> make(Events& events, const Options& options, bool server);
  static void* allocate(std::size_t size, void* self) noexcept;
  static void* allocateZeroed(std::size_t count, std::size_t size, void* self) noexcept;
  static void* reallocate(void* ptr, std::size_t size, void* self) noexcept;
  static void release(void* ptr, void* self) noexcept;

  nghttp2_session* session_ = nullptr;
  // The frame buffer nghttp2 allocates while the session is made, page
  // aligned and a whole number of pages so that its pages can be given back.
  void* frame_buffer_ = nullptr;
  std::size_t frame_buffer_size_ = 0;
  // Zero-filled tables nghttp2 makes with the session (its stream map):
  // their pages that hold only zeros at rest are given back too.
  struct Table {
    void* at = nullptr;
    std::size_t size = 0;
  };
  std::array<Table, 2> tables_{};
  bool creating_ = false;
  void forget(void* ptr) noexcept;
  Events* events_ = nullptr;
  std::vector<nghttp2_nv> nv_;
  // ":status" of the last response submitted; nghttp2 copies it.
  std::array<char, 12> status_text_{};
  std::size_t status_size_ = 0;
  void setStatus(int status) noexcept;
};

/// The nghttp2 error text for a code.
std::string ErrorText(int code);

}  // namespace kestle::net::h2
