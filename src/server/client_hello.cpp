#include "server/client_hello.hpp"

#include <cstdint>

namespace kestle::server {
namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint8_t kTlsMajorVersion = 3;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostNameType = 0;

std::size_t u8(std::string_view b, std::size_t at) { return static_cast<std::uint8_t>(b[at]); }
std::size_t u16(std::string_view b, std::size_t at) { return u8(b, at) << 8 | u8(b, at + 1); }

}  // namespace

std::string ParseSNI(std::string_view b) {
  // Offsets are from the record's first byte. Lengths are at most 16 bits, so
  // no sum below can overflow; each is tested against the bytes held before
  // the field it locates is read.
  const std::size_t n = b.size();
  if (n < 6 || u8(b, 0) != kHandshakeRecord || n < 5 + u16(b, 3)) return {};
  if (u8(b, 5) != kClientHello || n < 44) return {};
  const std::size_t session_id = u8(b, 43);
  if (n < 46 + session_id) return {};
  const std::size_t ciphers = u16(b, 44 + session_id);
  if (n < 47 + session_id + ciphers) return {};
  const std::size_t compression = u8(b, 46 + session_id + ciphers);
  if (n < 49 + session_id + ciphers + compression) return {};
  const std::size_t extensions = u16(b, 47 + session_id + ciphers + compression);
  std::size_t p = 49 + session_id + ciphers + compression;
  const std::size_t end = p + extensions;
  while (p + 4 <= end && p + 4 <= n) {
    const std::size_t type = u16(b, p);
    const std::size_t length = u16(b, p + 2);
    if (type == kServerNameExtension) {
      // The first entry of the list decides; the name is bounded by the
      // bytes held, not by the extension's own lengths.
      if (n < p + 9 || u8(b, p + 6) != kHostNameType) return {};
      const std::size_t name = u16(b, p + 7);
      if (n < p + 9 + name) return {};
      return std::string(b.substr(p + 9, name));
    }
    p += 4 + length;
  }
  return {};
}

bool ClientHelloIncomplete(std::string_view b, std::size_t capacity) {
  const std::size_t n = b.size();
  if (n == 0) return true;
  if (u8(b, 0) != kHandshakeRecord) return false;
  if (n >= 2 && u8(b, 1) != kTlsMajorVersion) return false;
  if (n < 5) return true;
  const std::size_t record_end = 5 + u16(b, 3);
  // A record that cannot fit is never complete: waiting would only delay the
  // same answer.
  if (record_end > capacity) return false;
  if (n >= 6 && u8(b, 5) != kClientHello) return false;
  return n < record_end;
}

bool PostgresSSLRequestIncomplete(std::string_view b) {
  return !b.empty() && b.size() < kPostgresSSLRequest.size() && kPostgresSSLRequest.starts_with(b);
}

}  // namespace kestle::server
