#pragma once

#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace kestle::testing {

/// A minimal WebSocket client over TLS for the end-to-end tests: it sends the
/// opening handshake with a fixed key, then text frames (masked, as clients
/// must) and reads unmasked frames. Every read gives up after 10 s.
class TlsWebSocket {
 public:
  /// Connects to 127.0.0.1:`port` with `server_name` as SNI, trusting `ca_file`.
  TlsWebSocket(int port, const std::string& server_name, const std::string& ca_file);

  /// Sends the upgrade request for `path` with `host` and returns the answer's head.
  std::string Handshake(const std::string& path, const std::string& host);
  /// The payload of the next frame (up to 64 KiB).
  std::string ReadFrame();
  /// Sends one masked text frame (payload under 126 bytes).
  void WriteText(const std::string& payload);

  /// The accept value that answers the fixed key.
  static constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

 private:
  void need(std::size_t n);

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_{io_, tls_};
  boost::asio::streambuf in_;
};

}  // namespace kestle::testing
