#pragma once

// Pieces for testing the raw-TCP front ends: crafted and real ClientHellos, a
// blocking TLS client whose first flight can be sent in pieces, a TCP server
// that records what it receives, and a wait for the front end to have read
// what a client sent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/asio.hpp"

namespace kestle::testing {

using namespace std::chrono_literals;

/// An io_context run by two threads. `Stop` ends the threads while the
/// context and its pending work stay, so that objects its handlers use can be
/// destroyed safely afterwards; declare it before them.
class Runner {
 public:
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  asio::io_context& context() { return ioc_; }
  void Stop();

 private:
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

/// The fields of a crafted ClientHello record; the lengths are computed
/// unless overridden.
struct HelloSpec {
  std::uint8_t record_type = 22;
  std::uint8_t handshake_type = 1;
  std::string session_id;
  std::string ciphers = std::string("\x13\x01", 2);
  std::string compression = std::string(1, '\0');
  std::vector<std::pair<std::uint16_t, std::string>> extensions;
  std::optional<std::size_t> record_length;
  std::optional<std::size_t> extensions_length;
};

/// The record's bytes.
std::string BuildClientHello(const HelloSpec& spec);

/// The data of a server_name extension with one entry.
std::string ServerNameData(const std::string& name, std::uint8_t name_type = 0);

/// A client-side TLS connection driven over a blocking socket through memory
/// BIOs, so that the test decides how its bytes are written.
class MemoryTlsClient {
 public:
  /// `name` is sent as SNI when not empty; `alpn` is offered as given
  /// (wire format); the server certificate is verified against `ca_file`
  /// when it is not empty.
  MemoryTlsClient(const std::string& name, const std::string& alpn = "", const std::string& ca_file = "");
  ~MemoryTlsClient();
  MemoryTlsClient(const MemoryTlsClient&) = delete;
  MemoryTlsClient& operator=(const MemoryTlsClient&) = delete;

  /// The ClientHello as the library would send it.
  std::string FirstFlight();

  /// Connects to 127.0.0.1:`port` (reads give up after 10 s).
  ::testing::AssertionResult Connect(int port);
  /// Sends raw bytes.
  ::testing::AssertionResult SendRaw(const std::string& bytes);
  /// Finishes the handshake after the first flight was sent.
  ::testing::AssertionResult FinishHandshake();
  /// Sends application data and reads until `expect` arrived whole.
  ::testing::AssertionResult RoundTrip(const std::string& data, const std::string& expect);
  /// Reads exactly `n` bytes outside TLS (an answer before the handshake).
  std::string ReadRaw(std::size_t n);
  /// The ALPN protocol the server chose.
  std::string Alpn() const;

  int fd() const { return fd_; }

 private:
  ::testing::AssertionResult flush();
  ::testing::AssertionResult receive();

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  int fd_ = -1;
};

/// A TCP server on a loopback address that writes its `name` and a line feed to every
/// connection as soon as it has received something, and records what each
/// connection sent and whether the peer closed it.
class RecordingServer {
 public:
  /// Listens on `address` ("127.0.0.1" or "::1") at a free port; `ok` tells
  /// whether that worked.
  explicit RecordingServer(std::string name, const std::string& address = "127.0.0.1");
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  /// Waits until connection number `index` (from 0) has sent at least `n` bytes.
  std::optional<std::string> Received(std::size_t index, std::size_t n, std::chrono::milliseconds timeout = 10s);
  /// Waits until the peer of connection `index` has closed it.
  ::testing::AssertionResult PeerClosed(std::size_t index, std::chrono::milliseconds timeout = 10s);
  /// Closes connection `index` from this side.
  void CloseConnection(std::size_t index);
  std::size_t Connections() const;

 private:
  struct Connection {
    int fd = -1;
    std::string bytes;
    bool closed = false;
  };
  void acceptLoop();
  void serve(std::size_t index);

  std::string name_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

/// A plain blocking TCP connection to 127.0.0.1 with 10-second read bounds.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::string& bytes);
  /// Reads one line (without its line feed); nothing when the peer closed or
  /// 10 s passed.
  std::optional<std::string> ReadLine();
  /// True when the peer closes the connection (a read gives end of stream or
  /// a reset) within the bound.
  bool PeerClosed();
  void Close();

 private:
  int fd_ = -1;
  std::string pending_;
};

/// Waits until the process-local socket at the other end of the connection
/// `client_fd` exists and has nothing left to read: the front end holding it
/// has read everything sent so far.
::testing::AssertionResult WaitUntilRead(int client_fd, std::chrono::milliseconds timeout = 10s);

}  // namespace kestle::testing
