#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Pure functions over the first bytes of a raw TCP connection. This header and
// its source stay free of the project's result type and of Asio, so that the
// fuzz target can build them with any compiler.

/// Reading the TLS ClientHello that opens a raw TCP connection.
namespace kestle::server {

/// Size of the buffer a connection's opening bytes are read into.
inline constexpr std::size_t kPeekBufferSize = 16384;

/// The server name (SNI host_name) that a TLS ClientHello asks for, or the
/// empty text when the bytes are not one complete ClientHello record or hold
/// no such name. Only the first entry of the server-name list counts; the name
/// is returned exactly as sent (no case folding, no check of its characters).
/// Every length read from the bytes is bounds-checked before it is used.
std::string ParseSNI(std::string_view peeked);

/// Whether a peek that has read `peeked` so far should read again: true while
/// the bytes are the start of a TLS handshake record carrying a ClientHello
/// whose declared length has not arrived yet and fits into `capacity` bytes.
/// False at the first byte that cannot belong to such a record, so that other
/// protocols are passed on after their first read.
bool ClientHelloIncomplete(std::string_view peeked, std::size_t capacity = kPeekBufferSize);

/// The 8-byte request with which a PostgreSQL client asks for TLS before it
/// sends its ClientHello (length 8, request code 80877103).
inline constexpr std::string_view kPostgresSSLRequest{"\x00\x00\x00\x08\x04\xd2\x16\x2f", 8};

/// True when `peeked` is a proper beginning of `kPostgresSSLRequest`, so that
/// reading on may complete it.
bool PostgresSSLRequestIncomplete(std::string_view peeked);

}  // namespace kestle::server
