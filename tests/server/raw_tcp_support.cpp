/*
 * Helpers for raw TCP and TLS tests. The byte builders lay out ClientHello records field by field,
 * so a test can set any length on its own. MemoryTlsClient runs an OpenSSL client over memory
 * BIOs: it can hand out its first flight as bytes, or be driven over a loopback socket.
 * RecordingServer is a thread-per-connection backend that records what it receives. RawClient is a
 * plain loopback client. WaitUntilRead finds the server end of a client socket among this
 * process's descriptors and waits until its receive queue is empty. Runner runs one io_context on
 * two threads.
 */
#include "server/raw_tcp_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestle::testing {
namespace {

// Writes the low 16 bits big-endian; 0x0303 gives bytes 03 03, and higher bits are dropped, so
// 0x12345 gives 23 45.
void putU16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// Three bytes big-endian: the top byte, then the low 16 bits through putU16.
void putU24(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  putU16(out, v);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A connected socket to 127.0.0.1:port whose reads give up after 10 s.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // With a receive timeout, a blocking recv on this socket returns -1 with EAGAIN after 10 s
  // instead of waiting forever; ReadRaw, ReadLine and PeerClosed depend on this.
  timeval bound{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops over partial sends and retries on EINTR. MSG_NOSIGNAL makes a closed peer return an error
// instead of raising SIGPIPE. An empty string returns true without sending anything.
bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Compares family, port and address only; families other than IPv4 and IPv6 never compare equal.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// The same endpoint, where an IPv4-mapped IPv6 address equals its IPv4 form
// (a dual-stack listener sees IPv4 peers that way).
bool sameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  auto unmap = [](const sockaddr_storage& s) {
    if (s.ss_family != AF_INET6) return s;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return s;
    sockaddr_storage out{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
    return out;
  };
  return sameAddress(unmap(a), unmap(b));
}

}  // namespace

// The work guard keeps run() from returning while the context has no work queued.
Runner::Runner() : work_(ioc_.get_executor()) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

Runner::~Runner() { Stop(); }

// Releases the guard, stops the context and joins both threads; the joinable check lets the
// destructor call this again after an explicit Stop.
void Runner::Stop() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// A single-entry server_name list: a 2-byte list length, then the entry's type byte, a 2-byte name
// length and the name. For "a.test" the entry is 9 bytes, so the data is 00 09 00 00 06 followed
// by "a.test", 11 bytes in all.
std::string ServerNameData(const std::string& name, std::uint8_t name_type) {
  std::string entry;
  entry.push_back(static_cast<char>(name_type));
  putU16(entry, name.size());
  entry += name;
  std::string data;
  putU16(data, entry.size());
  return data + entry;
}

// Builds from the inside out: the body (version 0x0303, 32 fixed random bytes, session id, cipher
// suites, compression methods, extensions), then the handshake header (type plus a 24-bit body
// length), then the record header (type, 0x0301, 16-bit length). extensions_length and
// record_length replace only the length field written, never the bytes that follow, so tests can
// make lengths disagree with content. The session id and compression lengths are single bytes, so
// sizes above 255 wrap.
std::string BuildClientHello(const HelloSpec& spec) {
  std::string body;
  putU16(body, 0x0303);
  body += std::string(32, '\x5a');
  body.push_back(static_cast<char>(spec.session_id.size()));
  body += spec.session_id;
  putU16(body, spec.ciphers.size());
  body += spec.ciphers;
  body.push_back(static_cast<char>(spec.compression.size()));
  body += spec.compression;
  std::string extensions;
  for (const auto& [type, data] : spec.extensions) {
    putU16(extensions, type);
    putU16(extensions, data.size());
    extensions += data;
  }
  putU16(body, spec.extensions_length.value_or(extensions.size()));
  body += extensions;
  std::string handshake;
  handshake.push_back(static_cast<char>(spec.handshake_type));
  putU24(handshake, body.size());
  handshake += body;
  std::string record;
  record.push_back(static_cast<char>(spec.record_type));
  putU16(record, 0x0301);
  putU16(record, spec.record_length.value_or(handshake.size()));
  return record + handshake;
}

// Peer verification is turned on only when a CA file is given. in_ holds bytes from the server and
// out_ holds bytes to send. SNI is set only for a non-empty name, and alpn must already be in wire
// format, each protocol preceded by its length byte.
MemoryTlsClient::MemoryTlsClient(const std::string& name, const std::string& alpn, const std::string& ca_file) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ca_file.empty()) {
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // After this call ssl_ owns both BIOs; SSL_free in the destructor frees them.
  SSL_set_bio(ssl_, in_, out_);
  if (!name.empty()) SSL_set_tlsext_host_name(ssl_, name.c_str());
  if (!alpn.empty()) {
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
  }
  SSL_set_connect_state(ssl_);
}

MemoryTlsClient::~MemoryTlsClient() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// With nothing in in_, one handshake step writes the ClientHello into out_ and then waits for
// input. Resetting out_ keeps a later flush from sending the same bytes again.
std::string MemoryTlsClient::FirstFlight() {
  SSL_do_handshake(ssl_);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out_, &data);
  std::string bytes(data, static_cast<std::size_t>(n));
  (void)BIO_reset(out_);
  return bytes;
}

::testing::AssertionResult MemoryTlsClient::Connect(int port) {
  fd_ = connectLoopback(port);
  if (fd_ < 0) return ::testing::AssertionFailure() << "connect: " << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MemoryTlsClient::SendRaw(const std::string& bytes) {
  if (!sendAll(fd_, bytes)) return ::testing::AssertionFailure() << "send: " << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MemoryTlsClient::flush() {
  char* data = nullptr;
  const long n = BIO_get_mem_data(out_, &data);
  if (n > 0 && !sendAll(fd_, std::string(data, static_cast<std::size_t>(n)))) {
    return ::testing::AssertionFailure() << "send: " << std::strerror(errno);
  }
  (void)BIO_reset(out_);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MemoryTlsClient::receive() {
  // A single recv of at most 16384 bytes, handed to the library through in_.
  char buffer[16384];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n == 0) return ::testing::AssertionFailure() << "the server closed the connection";
  if (n < 0) return ::testing::AssertionFailure() << "recv: " << std::strerror(errno);
  BIO_write(in_, buffer, static_cast<int>(n));
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MemoryTlsClient::FinishHandshake() {
  // Output is flushed after every step because the server cannot answer until it has the client's
  // messages. Any error other than WANT_READ ends the loop and reports the verify result code.
  for (;;) {
    const int rv = SSL_do_handshake(ssl_);
    if (auto sent = flush(); !sent) return sent;
    if (rv == 1) return ::testing::AssertionSuccess();
    if (SSL_get_error(ssl_, rv) != SSL_ERROR_WANT_READ) {
      return ::testing::AssertionFailure() << "handshake failed: " << SSL_get_verify_result(ssl_);
    }
    if (auto got = receive(); !got) return got;
  }
}

::testing::AssertionResult MemoryTlsClient::RoundTrip(const std::string& data, const std::string& expect) {
  SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  if (auto sent = flush(); !sent) return sent;
  std::string got;
  while (got.size() < expect.size()) {
    char buffer[4096];
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return ::testing::AssertionFailure() << "read failed";
    if (auto sent = flush(); !sent) return sent;
    if (auto r = receive(); !r) return r << " (got " << got.size() << " bytes)";
  }
  if (got != expect) return ::testing::AssertionFailure() << "got " << got;
  return ::testing::AssertionSuccess();
}

// Reads straight from the socket, bypassing TLS. The result is shorter than n if the peer closes,
// an error occurs or the 10 s receive timeout expires.
std::string MemoryTlsClient::ReadRaw(std::size_t n) {
  std::string got(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    const ssize_t r = ::recv(fd_, got.data() + have, n - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
  }
  got.resize(have);
  return got;
}

std::string MemoryTlsClient::Alpn() const {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// An address containing ':' is taken as IPv6. The port stays 0, so the kernel chooses one and
// getsockname reads it back. If any step fails, the constructor returns early and no accept thread
// starts.
RecordingServer::RecordingServer(std::string name, const std::string& address) : name_(std::move(name)) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (address.find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
    v6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
    len = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
    v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
    len = sizeof v4;
  }
  listen_fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(addr).sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Shutting down the listener wakes accept4 so acceptLoop returns. Shutting down each connection
// then wakes its serve thread's recv. Descriptors are closed only after the joins, so no thread
// reads a number that has been reused.
RecordingServer::~RecordingServer() {
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (auto& c : connections_) ::close(c->fd);
}

// Each accepted socket gets a Connection at the next index and its own serving thread, all under
// mu_. The notify wakes waiters in Received and PeerClosed that are waiting for the index to
// exist.
void RecordingServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    connections_.push_back(std::make_unique<Connection>(Connection{.fd = fd}));
    const std::size_t index = connections_.size() - 1;
    threads_.emplace_back([this, index] { serve(index); });
    cv_.notify_all();
  }
}

// The fd is read under the lock because acceptLoop may be growing connections_ at the same time.
void RecordingServer::serve(std::size_t index) {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    fd = connections_[index]->fd;
  }
  bool answered = false;
  for (;;) {
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      connections_[index]->bytes.append(buffer, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    if (!answered) {
      answered = true;
      // Answers once, after the first bytes arrive, with its name and a newline, so a client can
      // tell which backend it reached.
      sendAll(fd, name_ + "\n");
    }
  }
  std::lock_guard lock(mu_);
  connections_[index]->closed = true;
  cv_.notify_all();
}

// Returns everything recorded so far, which may be more than n bytes, or nullopt if the connection
// does not exist or has fewer than n bytes when the timeout expires.
std::optional<std::string> RecordingServer::Received(std::size_t index, std::size_t n,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const bool ok = cv_.wait_for(lock, timeout,
                               [&] { return index < connections_.size() && connections_[index]->bytes.size() >= n; });
  if (!ok) return std::nullopt;
  return connections_[index]->bytes;
}

::testing::AssertionResult RecordingServer::PeerClosed(std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, timeout, [&] { return index < connections_.size() && connections_[index]->closed; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "connection " << index << " of " << name_ << " still open";
}

// Only shuts the socket down: serve then sees EOF and marks the connection closed, and the
// descriptor itself is closed in the destructor.
void RecordingServer::CloseConnection(std::size_t index) {
  std::lock_guard lock(mu_);
  if (index < connections_.size()) ::shutdown(connections_[index]->fd, SHUT_RDWR);
}

std::size_t RecordingServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

RawClient::RawClient(int port) : fd_(connectLoopback(port)) {}

RawClient::~RawClient() { Close(); }

bool RawClient::Send(const std::string& bytes) { return sendAll(fd_, bytes); }

// Returns the next line without its '\n' and keeps any further bytes in pending_. It returns
// nullopt on close, on error or after the 10 s receive timeout, and an unfinished line stays in
// pending_.
std::optional<std::string> RawClient::ReadLine() {
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Discards incoming data. It returns true on EOF or on an error such as a reset, and false when
// recv times out with EAGAIN, meaning the peer kept the connection open for the whole receive
// timeout.
bool RawClient::PeerClosed() {
  for (;;) {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

::testing::AssertionResult WaitUntilRead(int client_fd, std::chrono::milliseconds timeout) {
  // The server end lives in this process: it is the socket whose local address is the client's
  // peer and whose peer is the client's local address. Success means that socket's receive queue
  // is empty.
  sockaddr_storage local{}, peer{};
  socklen_t len = sizeof local;
  ::getsockname(client_fd, reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof peer;
  ::getpeername(client_fd, reinterpret_cast<sockaddr*>(&peer), &len);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int queued = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    // The directory is listed again on each pass, so sockets accepted after the call started are
    // found too.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return ::testing::AssertionFailure() << "cannot list /proc/self/fd";
    queued = -1;
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      // Skips "." and "..", the client's own descriptor and the descriptor of the directory being
      // listed.
      if (entry->d_name[0] == '.' || fd == client_fd || fd == ::dirfd(dir)) continue;
      sockaddr_storage a{}, b{};
      socklen_t la = sizeof a, lb = sizeof b;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0) continue;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
      // sameEndpoint lets a dual-stack listener's socket match even though it sees the IPv4 client
      // as a mapped IPv6 address.
      if (!sameEndpoint(a, peer) || !sameEndpoint(b, local)) continue;
      if (::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0) {
        ::closedir(dir);
        return ::testing::AssertionSuccess();
      }
    }
    ::closedir(dir);
    std::this_thread::sleep_for(1ms);
  }
  // queued holds the last count seen, or -1 if no matching socket was found.
  return ::testing::AssertionFailure() << "the front end did not read what was sent (" << queued << " bytes queued)";
}

}  // namespace kestle::testing
