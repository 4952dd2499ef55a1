/*
 * Wraps one nghttp2 session, client or server, driven entirely through memory: Receive feeds in
 * bytes read from the connection, Send drains frames to write into a string, and nghttp2's
 * callbacks forward headers, data, stream closes and body reads to an Events object. The submit
 * calls build nghttp2 header lists in a reused vector, and responses get their :status formatted
 * in a member buffer. A custom allocator, with the Session as its user data, records the frame
 * buffer and the large zeroed tables that nghttp2 makes while the session is created.
 * ReleaseIdleMemory uses those records to hand their unused pages back to the system.
 */
#include "net/h2/session.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kestle::net::h2 {
namespace {

// The session's user data is the Events object given to make, so each trampoline casts back to it
// and returns its verdict to nghttp2 unchanged.
Events& eventsOf(void* user_data) { return *static_cast<Events*>(user_data); }

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) noexcept {
  return eventsOf(user_data).OnBeginHeaders(*frame);
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
             const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) noexcept {
  return eventsOf(user_data).OnHeader(*frame, {reinterpret_cast<const char*>(name), namelen},
                                      {reinterpret_cast<const char*>(value), valuelen});
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) noexcept {
  return eventsOf(user_data).OnFrameRecv(*frame);
}

int onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                void* user_data) noexcept {
  return eventsOf(user_data).OnDataChunk(stream_id, {data, len});
}

int onStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) noexcept {
  return eventsOf(user_data).OnStreamClose(stream_id, error_code);
}

ssize_t onReadData(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                   std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) noexcept {
  // data_flags is passed by reference so that Events can set the flags nghttp2 reads after the
  // call, such as end of data.
  return eventsOf(user_data).OnReadData(stream_id, {buf, length}, *data_flags);
}

// Deleters, so the callbacks and options are freed on every return from make, failures included.
struct CallbacksFree {
  void operator()(nghttp2_session_callbacks* p) const noexcept { nghttp2_session_callbacks_del(p); }
};
struct OptionFree {
  void operator()(nghttp2_option* p) const noexcept { nghttp2_option_del(p); }
};

nghttp2_nv nvOf(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values at submission, so views into the
  // caller's storage are enough.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// A byte buffer this large made while the session is created is its frame
// buffer (room for a maximal frame); nothing else nghttp2 makes then comes
// near it.
constexpr std::size_t kFrameBufferMin = 16 * 1024;

// Read once and cached; a function-local static is initialised thread-safely.
std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

// Plain malloc: only zeroed and grown blocks are tracked, so the Session is not needed here.
void* Session::allocate(std::size_t size, void*) noexcept { return std::malloc(size); }

void* Session::allocateZeroed(std::size_t count, std::size_t size, void* self) noexcept {
  auto& s = *static_cast<Session*>(self);
  void* p = std::calloc(count, size);
  // Only blocks of at least a page made during creation are recorded, each in the first free slot
  // of tables_; when every slot is taken, the block simply goes untracked.
  if (p != nullptr && s.creating_ && count * size >= pageSize()) {
    for (Table& t : s.tables_) {
      if (t.at == nullptr) {
        t = {p, count * size};
        break;
      }
    }
  }
  return p;
}

void Session::forget(void* ptr) noexcept {
  if (ptr == nullptr) return;
  // Called before a tracked block is freed or moved by realloc, so that ReleaseIdleMemory never
  // touches memory the session no longer owns.
  if (ptr == frame_buffer_) frame_buffer_ = nullptr;
  for (Table& t : tables_) {
    if (t.at == ptr) t = {};
  }
}

void* Session::reallocate(void* ptr, std::size_t size, void* self) noexcept {
  auto& s = *static_cast<Session*>(self);
  // nghttp2 makes a byte buffer by growing an empty one; the buffer holds
  // bytes only, its bookkeeping lives elsewhere.
  if (ptr == nullptr && s.creating_ && s.frame_buffer_ == nullptr && size >= kFrameBufferMin) {
    const std::size_t page = pageSize();
    // Rounded up to whole pages so that madvise can drop the buffer without touching its
    // neighbours: 16,393 bytes with 4,096-byte pages become 20,480.
    const std::size_t rounded = (size + page - 1) / page * page;
    void* p = std::aligned_alloc(page, rounded);
    if (p != nullptr) {
      s.frame_buffer_ = p;
      s.frame_buffer_size_ = rounded;
    }
    // A failed aligned allocation returns null to nghttp2 as out of memory; it does not fall back
    // to realloc.
    return p;
  }
  // Any other block leaves tracking before realloc, since realloc may move it; a table that grows
  // is no longer released page by page.
  s.forget(ptr);
  return std::realloc(ptr, size);
}

void Session::release(void* ptr, void* self) noexcept {
  static_cast<Session*>(self)->forget(ptr);
  std::free(ptr);
}

void Session::ReleaseIdleMemory() noexcept {
  // The frame buffer is handed back whole, without checking what it holds.
  if (frame_buffer_ != nullptr) madvise(frame_buffer_, frame_buffer_size_, MADV_DONTNEED);
  const std::size_t page = pageSize();
  for (const Table& t : tables_) {
    if (t.at == nullptr) continue;
    // The whole pages inside the table; memory around them is not ours.
    const auto begin = reinterpret_cast<std::uintptr_t>(t.at);
    // With 4,096-byte pages, a table at 0x1010 of 0x3000 bytes gives first = 0x2000 and end =
    // 0x4000, so only the pages at 0x2000 and 0x3000 are examined.
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t end = (begin + t.size) / page * page;
    for (std::uintptr_t at = first; at < end; at += page) {
      const auto* bytes = reinterpret_cast<const char*>(at);
      // A page whose first byte is zero and equals every following byte is all zeros; for private
      // anonymous memory such a page reads back as zeros after MADV_DONTNEED, so nothing is lost.
      if (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, page - 1) == 0) {
        madvise(reinterpret_cast<void*>(at), page, MADV_DONTNEED);
      }
    }
  }
}

std::string ErrorText(int code) { return nghttp2_strerror(code); }

Result<std::unique_ptr<Session>> Session::Server(Events& events, const Options& options) {
  return make(events, options, true);
}

Result<std::unique_ptr<Session>> Session::Client(Events& events, const Options& options) {
  return make(events, options, false);
}

Result<std::unique_ptr<Session>> Session::make(Events& events, const Options& options, bool server) {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0) return Failf("h2 callbacks: {}", ErrorText(rv));
  // From here the unique_ptrs free the callbacks and options on every return; nghttp2 copies both
  // when it makes the session.
  std::unique_ptr<nghttp2_session_callbacks, CallbacksFree> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), onStreamClose);

  nghttp2_option* raw_option = nullptr;
  if (int rv = nghttp2_option_new(&raw_option); rv != 0) return Failf("h2 options: {}", ErrorText(rv));
  std::unique_ptr<nghttp2_option, OptionFree> option(raw_option);
  if (options.manual_window_update) nghttp2_option_set_no_auto_window_update(option.get(), 1);
  // Closed streams are not kept for the priority tree: a peer's PRIORITY
  // frames that name one fall back to the default priority, and a connection
  // that ran many streams does not keep up to 250 of them until it ends.
  nghttp2_option_set_no_closed_streams(option.get(), 1);
  // Zero keeps nghttp2's own limit on CONTINUATION frames.
  if (options.max_continuations != 0) nghttp2_option_set_max_continuations(option.get(), options.max_continuations);

  std::unique_ptr<Session> self(new Session());
  self->events_ = &events;
  // nghttp2 keeps a copy of the allocator; its user data is this session.
  nghttp2_mem mem{self.get(), allocate, release, allocateZeroed, reallocate};
  // creating_ is true only around session creation, so the allocator tracks just the buffers made
  // then and none made while frames flow.
  self->creating_ = true;
  const int rv = server ? nghttp2_session_server_new3(&self->session_, callbacks.get(), &events, option.get(), &mem)
                        : nghttp2_session_client_new3(&self->session_, callbacks.get(), &events, option.get(), &mem);
  self->creating_ = false;
  // On failure self is destroyed with session_ still null, which the destructor skips.
  if (rv != 0) return Failf("h2 session: {}", ErrorText(rv));

  // Only non-zero options become settings; with none set, count is 0 and an empty SETTINGS frame
  // is still queued, since each side must send one first. With only max_concurrent_streams = 100,
  // there is one entry.
  std::array<nghttp2_settings_entry, 3> iv;
  std::size_t count = 0;
  if (options.max_concurrent_streams != 0) {
    iv[count++] = {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options.max_concurrent_streams};
  }
  if (options.max_header_list_size != 0) {
    iv[count++] = {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, options.max_header_list_size};
  }
  if (options.initial_window_size != 0) {
    iv[count++] = {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.initial_window_size};
  }
  if (int err = nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE, iv.data(), count); err != 0) {
    return Failf("h2 settings: {}", ErrorText(err));
  }
  // The connection window (stream 0) is raised separately, because SETTINGS_INITIAL_WINDOW_SIZE
  // covers streams only.
  if (options.connection_window_size != 0) {
    if (int err =
            nghttp2_session_set_local_window_size(self->session_, NGHTTP2_FLAG_NONE, 0, options.connection_window_size);
        err != 0) {
      return Failf("h2 window: {}", ErrorText(err));
    }
  }
  return self;
}

Session::~Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

int Session::Receive(std::span<const std::uint8_t> bytes) noexcept {
  const ssize_t rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  // The count of bytes read is dropped: the result is 0 or a negative nghttp2 error code suitable
  // for ErrorText.
  return rv < 0 ? static_cast<int>(rv) : 0;
}

bool Session::Send(std::string& out, std::size_t limit) noexcept {
  // Frames are appended until out reaches limit or nghttp2 has nothing more, so the last frame may
  // carry out past limit: 16,000 bytes plus a 9,000-byte frame stop at 25,000 with a limit of
  // 16,384. False means a session error.
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the status in decimal into status_text_ and records its length; the view into it only has
// to last until submission, because nghttp2 copies header values.
void Session::setStatus(int status) noexcept {
  const auto r = std::to_chars(status_text_.data(), status_text_.data() + status_text_.size(), status);
  status_size_ = static_cast<std::size_t>(r.ptr - status_text_.data());
}

int Session::SubmitResponse(std::int32_t stream_id, int status, std::span<const HeaderRef> headers, bool with_body) {
  setStatus(status);
  nv_.clear();
  // :status goes first because pseudo-header fields must precede regular ones.
  nv_.push_back(nvOf(":status", {status_text_.data(), status_size_}));
  for (const auto& h : headers) nv_.push_back(nvOf(h.name, h.value));
  // Without a body the response ends the stream; with one, onReadData pulls the body through
  // Events.
  nghttp2_data_provider provider{};
  provider.read_callback = onReadData;
  return nghttp2_submit_response(session_, stream_id, nv_.data(), nv_.size(), with_body ? &provider : nullptr);
}

int Session::SubmitInterim(std::int32_t stream_id, int status) {
  setStatus(status);
  nv_.clear();
  nv_.push_back(nvOf(":status", {status_text_.data(), status_size_}));
  // Sends headers without END_STREAM and without priority, for a 1xx answer that is followed by
  // more headers on the same stream.
  return nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream_id, nullptr, nv_.data(), nv_.size(), nullptr);
}

std::int32_t Session::SubmitRequest(std::span<const HeaderRef> headers, bool with_body, void* stream_data) {
  nv_.clear();
  for (const auto& h : headers) nv_.push_back(nvOf(h.name, h.value));
  nghttp2_data_provider provider{};
  provider.read_callback = onReadData;
  // Returns the new stream's id or a negative error; stream_data becomes that stream's user data,
  // which StreamData reads back later.
  return nghttp2_submit_request(session_, nullptr, nv_.data(), nv_.size(), with_body ? &provider : nullptr,
                                stream_data);
}

int Session::SubmitTrailers(std::int32_t stream_id, std::span<const HeaderRef> trailers) {
  nv_.clear();
  for (const auto& h : trailers) nv_.push_back(nvOf(h.name, h.value));
  return nghttp2_submit_trailer(session_, stream_id, nv_.data(), nv_.size());
}

int Session::ResetStream(std::int32_t stream_id, std::uint32_t error_code) {
  return nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
}

int Session::ResumeData(std::int32_t stream_id) { return nghttp2_session_resume_data(session_, stream_id); }

void Session::Consume(std::int32_t stream_id, std::size_t bytes) {
  if (bytes == 0) return;
  // Stream 0 stands for the connection window; reporting consumed bytes lets nghttp2 send
  // WINDOW_UPDATE when automatic updates are off (manual_window_update).
  if (stream_id == 0) {
    nghttp2_session_consume_connection(session_, bytes);
  } else {
    nghttp2_session_consume(session_, stream_id, bytes);
  }
}

// Queues GOAWAY with error_code; the frame goes out on a later Send.
int Session::Terminate(std::uint32_t error_code) { return nghttp2_session_terminate_session(session_, error_code); }

void* Session::StreamData(std::int32_t stream_id) const {
  return nghttp2_session_get_stream_user_data(session_, stream_id);
}

int Session::SetStreamData(std::int32_t stream_id, void* data) {
  return nghttp2_session_set_stream_user_data(session_, stream_id, data);
}

}  // namespace kestle::net::h2
