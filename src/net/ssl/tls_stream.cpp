/*
 * Runs the server side of a TLS connection. A socket BIO of its own lets OpenSSL send and receive
 * on the descriptor directly, and the stream suspends on an Asio readiness wait only when OpenSSL
 * reports it needs input or output space. The constructor attaches the descriptor to that BIO and
 * puts the SSL object in accept state. Handshake, ReadSome, TryRead and WriteAll each loop over
 * one OpenSSL call, turn a failure into a Want through classify, then return, fail or await the
 * matching wait. Once classify or Close sets broken_, every later call returns last_error_ at
 * once.
 */
#include "net/ssl/tls_stream.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>

#include "net/io/readiness.hpp"
#include "net/ssl/context.hpp"

namespace kestle::net::ssl {
namespace {

// Waits complete as a tuple holding the error code, so a cancelled or failed wait comes back as a
// returned error rather than an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own socket BIO uses
// write(2), which raises SIGPIPE when the peer has gone.
int bioWrite(BIO* bio, const char* data, int len) noexcept {
  // The constructor stores the descriptor in the BIO's data pointer itself, not in an object, so
  // the BIO owns nothing.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  // A send that would block or was interrupted marks the BIO retryable, so SSL_get_error reports
  // WANT_WRITE rather than SYSCALL; any other negative result leaves errno for classify to read.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int len) noexcept {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// Only flush succeeds, because sends go straight to the socket; every other control answers 0.
long bioCtrl(BIO*, int cmd, long, void*) noexcept {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

// Marks the BIO ready at creation; the descriptor is attached afterwards by the constructor.
int bioCreate(BIO* bio) noexcept {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  // The method table is built once by the static initializer and shared by all streams.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestle socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

Error errorOf(const boost::system::error_code& ec) { return Error(ec.message()); }

// SSL_get_error needs an empty error queue before the call it explains.
// Clearing it walks all of the queue's slots, which costs more than the
// record it guards on every read and write; looking first costs little, and
// the queue is nearly always empty already.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
  boost::system::error_code ignored;
  // Non-blocking mode makes send and recv return EAGAIN instead of stalling the strand; failures
  // of these options are ignored.
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  // Construction itself cannot fail: a missing SSL or BIO marks the stream broken, so the first
  // Handshake or read reports last_error_.
  if (!ssl_) {
    broken_ = true;
    last_error_ = Error(TakeError("SSL_new failed"));
    return;
  }
  BIO* bio = BIO_new(socketMethod());
  if (bio == nullptr) {
    broken_ = true;
    last_error_ = Error(TakeError("BIO_new failed"));
    return;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket_.native_handle())));
  // One BIO serves both directions, and SSL_set_bio hands its ownership to the SSL object, so it
  // is freed with ssl_.
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_accept_state(ssl_.get());
}

TlsStream::Want TlsStream::classify(int result, const char* op) {
  const int err = SSL_get_error(ssl_.get(), result);
  switch (err) {
    case SSL_ERROR_WANT_READ: return Want::kRead;
    case SSL_ERROR_WANT_WRITE: return Want::kWrite;
    case SSL_ERROR_ZERO_RETURN: return Want::kEnd;
    case SSL_ERROR_SYSCALL: {
      // errno is saved first because the calls that follow may change it; 0 means the peer ended
      // the TCP stream without an error code.
      const int saved = errno;
      broken_ = true;
      ERR_clear_error();
      last_error_ = Error(saved == 0 ? std::string("connection closed") : std::string(std::strerror(saved))).Wrap(op);
      return Want::kFailed;
    }
    default:
      broken_ = true;
      last_error_ = Error(TakeError("TLS failure")).Wrap(op);
      return Want::kFailed;
  }
}

asio::awaitable<Result<void>> TlsStream::wait(Want want) {
  if (want == Want::kRead) {
    auto [ec] = co_await io::AsyncWaitReadable(socket_);
    if (io::WaitFailed(ec)) co_return Fail(errorOf(ec));
    co_return Result<void>{};
  }
  auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, kTuple);
  if (ec) co_return Fail(errorOf(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TlsStream::Handshake() {
  if (broken_) co_return Fail(last_error_);
  for (;;) {
    clearErrors();
    const int rv = SSL_do_handshake(ssl_.get());
    if (rv == 1) co_return Result<void>{};
    const Want want = classify(rv, "handshake");
    // A close_notify during the handshake is a failure, not an empty stream.
    if (want == Want::kEnd) co_return Fail("handshake: connection closed");
    if (want == Want::kFailed) co_return Fail(last_error_);
    if (auto w = co_await wait(want); !w) co_return Fail(w.error());
  }
}

std::optional<Result<std::size_t>> TlsStream::readOnce(std::span<char> buffer, Want& want) {
  if (broken_) return Result<std::size_t>(Fail(last_error_));
  clearErrors();
  std::size_t n = 0;
  const int rv = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
  if (rv == 1) return Result<std::size_t>(n);
  want = classify(rv, "read");
  switch (want) {
    // The peer's close_notify becomes a read of 0 bytes, the end-of-stream value, without setting
    // broken_.
    case Want::kEnd: return Result<std::size_t>(0);
    case Want::kFailed: return Result<std::size_t>(Fail(last_error_));
    // WANT_READ or WANT_WRITE: nullopt tells ReadSome which wait to await, and tells TryRead that
    // the read would block.
    default: return std::nullopt;
  }
}

asio::awaitable<Result<std::size_t>> TlsStream::ReadSome(std::span<char> buffer) {
  for (;;) {
    Want want = Want::kNothing;
    if (auto got = readOnce(buffer, want)) co_return std::move(*got);
    if (auto w = co_await wait(want); !w) co_return Fail(w.error());
  }
}

// A broken stream counts as readable, so the caller's next read returns the error at once; bytes
// still on the socket are left to the caller's own socket wait.
bool TlsStream::ReadableNow() const { return broken_ || SSL_has_pending(ssl_.get()) == 1; }

std::optional<Result<std::size_t>> TlsStream::TryRead(std::span<char> buffer) {
  Want want = Want::kNothing;
  return readOnce(buffer, want);
}

asio::awaitable<Result<void>> TlsStream::WriteAll(std::span<const char> bytes) {
  while (!bytes.empty()) {
    if (broken_) co_return Fail(last_error_);
    clearErrors();
    std::size_t n = 0;
    const int rv = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n);
    if (rv == 1) {
      bytes = bytes.subspan(n);
      continue;
    }
    const Want want = classify(rv, "write");
    if (want == Want::kEnd) co_return Fail("write: connection closed");
    if (want == Want::kFailed) co_return Fail(last_error_);
    // A retry must repeat the same buffer and length, which the loop does.
    if (auto w = co_await wait(want); !w) co_return Fail(w.error());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TlsStream::WaitReadable() {
  if (broken_) co_return Fail(last_error_);
  // Bytes OpenSSL has already buffered would never make the socket readable, so they are checked
  // before waiting.
  if (SSL_has_pending(ssl_.get()) == 1) co_return Result<void>{};
  co_return co_await wait(Want::kRead);
}

void TlsStream::sendCloseNotify() {
  if (!broken_ && socket_.is_open()) {
    // The error queue is cleared on both sides of the shutdown so that neither older errors nor
    // those of the shutdown reach the next SSL_get_error on this thread.
    ERR_clear_error();
    // One attempt: close_notify goes out now or not at all.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
}

void TlsStream::ShutdownSend() {
  sendCloseNotify();
  boost::system::error_code ignored;
  // Only sending is shut, so the peer sees the end while this side can still read its reply.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TlsStream::CloseCleanly() {
  sendCloseNotify();
  Close();
}

void TlsStream::Close() {
  // The stream is marked broken before the socket closes, so later operations fail; an earlier
  // error message is kept and only an empty one is replaced.
  broken_ = true;
  if (last_error_.message().empty()) last_error_ = Error("connection closed");
  boost::system::error_code ignored;
  socket_.close(ignored);
}

std::string_view TlsStream::Alpn() const {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &data, &len);
  // With nothing chosen, OpenSSL leaves data null and len 0, which gives an empty view.
  return {reinterpret_cast<const char*>(data), len};
}

}  // namespace kestle::net::ssl
