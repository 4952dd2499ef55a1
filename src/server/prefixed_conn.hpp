#pragma once

#include <string_view>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "common/error.hpp"

namespace kestle::server {

/// A filter BIO that hands out `prefix` before anything of the BIO it is
/// pushed onto: a read returns prefix bytes only (at most the reader's size),
/// never prefix and live bytes together; once the prefix is spent, reads go
/// through to the next BIO. Writes and controls always pass through. The
/// prefix is not copied: it must outlive the BIO. Null when OpenSSL cannot
/// allocate it.
BIO* NewPrefixedBio(std::string_view prefix);

/// Makes the TLS connection `ssl` read `prefix` (bytes already read from its
/// socket) before the socket's live bytes, by putting a prefixed BIO in front
/// of its read BIO. Call it before the handshake starts; the prefix must
/// outlive `ssl`.
Result<void> PrefixReads(SSL* ssl, std::string_view prefix);

}  // namespace kestle::server
