/*
 * Implements the TLS WebSocket test client. The constructor connects and completes TLS, Handshake
 * sends the upgrade request and returns the answer's head, and ReadFrame and WriteText then
 * exchange frames on the same stream. Every read goes through the single buffer in_, so frame
 * bytes that arrive in the same read as the handshake answer stay queued for ReadFrame. Frames
 * only make sense after Handshake has succeeded.
 */
#include "websocket_client.hpp"

#include <sys/socket.h>

namespace kestle::testing {

namespace asio = boost::asio;

TlsWebSocket::TlsWebSocket(int port, const std::string& server_name, const std::string& ca_file) {
  tls_.load_verify_file(ca_file);
  stream_.set_verify_mode(asio::ssl::verify_peer);
  // The SNI name has to be set on the native handle before the handshake at the end of the
  // constructor, or the server sees a ClientHello without it.
  SSL_set_tlsext_host_name(stream_.native_handle(), server_name.c_str());
  // HTTP/1.1 only: a connection can be taken over only there.
  static const unsigned char kAlpn[] = "\x08http/1.1";
  // ALPN wire format is a length byte followed by the name; sizeof kAlpn - 1 drops the string
  // literal's terminating NUL from the 9 bytes sent.
  SSL_set_alpn_protos(stream_.native_handle(), kAlpn, sizeof kAlpn - 1);
  stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
  // SO_RCVTIMEO of 10 s makes a blocking read fail with an error instead of hanging the test when
  // the server sends nothing.
  const timeval limit{10, 0};
  ::setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  stream_.handshake(asio::ssl::stream_base::client);
}

std::string TlsWebSocket::Handshake(const std::string& path, const std::string& host) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n";
  asio::write(stream_, asio::buffer(request));
  asio::read_until(stream_, in_, "\r\n\r\n");
  std::string head(asio::buffers_begin(in_.data()), asio::buffers_end(in_.data()));
  // Adding 4 keeps the blank line, so the returned head ends in "\r\n\r\n" and only the bytes
  // after it stay in in_.
  const auto head_end = head.find("\r\n\r\n") + 4;
  in_.consume(head_end);
  head.resize(head_end);
  return head;
}

void TlsWebSocket::need(std::size_t n) {
  if (in_.size() < n) asio::read(stream_, in_, asio::transfer_at_least(n - in_.size()));
}

std::string TlsWebSocket::ReadFrame() {
  need(2);
  std::string bytes(asio::buffers_begin(in_.data()), asio::buffers_end(in_.data()));
  // The low 7 bits give the length; 126 means the real length is the 16-bit big-endian value in
  // bytes 2 and 3. For example, bytes 0x81 0x7e 0x01 0x00 give length 256 with the payload at
  // offset 4.
  std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7f;
  std::size_t offset = 2;
  if (length == 126) {
    need(4);
    bytes.assign(asio::buffers_begin(in_.data()), asio::buffers_end(in_.data()));
    length =
        (static_cast<std::size_t>(static_cast<unsigned char>(bytes[2])) << 8) | static_cast<unsigned char>(bytes[3]);
    offset = 4;
  }
  // Waits for the whole frame before consuming it, so a partial frame is never split across calls.
  need(offset + length);
  bytes.assign(asio::buffers_begin(in_.data()), asio::buffers_end(in_.data()));
  in_.consume(offset + length);
  return bytes.substr(offset, length);
}

void TlsWebSocket::WriteText(const std::string& payload) {
  const char mask[4] = {1, 2, 3, 4};
  // 0x81 is a final text frame; 0x80 sets the mask bit over a 7-bit length, so "hi" gives second
  // byte 0x82.
  std::string frame = {'\x81', static_cast<char>(0x80 | payload.size())};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  asio::write(stream_, asio::buffer(frame));
}

}  // namespace kestle::testing
