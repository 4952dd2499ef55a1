#include "tls/certificate.hpp"

#include <limits>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/file.hpp"
#include "common/text.hpp"

namespace kestle::tls {
namespace {

struct BioFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The reason text of the newest error in this thread's OpenSSL error queue
// (or `fallback` when the queue is empty); the queue is cleared.
std::string takeOpenSslError(std::string_view fallback) {
  // The last error is the outermost one ("bad password read" rather than
  // the "interrupted or cancelled" below it).
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  if (const char* reason = ERR_reason_error_string(e)) return reason;
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// A read-only memory BIO over `bytes` (which must outlive it).
Result<BioPtr> memoryBio(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Fail("PEM input too large");
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return Fail(takeOpenSslError("out of memory"));
  return bio;
}

// Refuses every passphrase request. Without it OpenSSL would ask on the
// controlling terminal for an encrypted key and block the loading thread.
int noPassphrase(char*, int, int, void*) noexcept { return -1; }

// True when the last error says only that no further PEM block was found:
// the normal end of a PEM file rather than a damaged block.
bool onlyNoStartLine() {
  const unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

// Whether the text holds a PEM block labelled "... PRIVATE KEY". OpenSSL's
// key decoder reports a missing block and a damaged one alike, so the two
// are told apart here.
bool hasPrivateKeyBlock(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (auto at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1)) {
    const std::string_view rest = pem.substr(at);
    const std::string_view line = rest.substr(0, rest.find('\n'));
    if (TrimSpace(line).ends_with("PRIVATE KEY-----")) return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<const Certificate>> Certificate::FromPem(std::string_view cert_pem, std::string_view key_pem) {
  ERR_clear_error();

  auto cert_bio = memoryBio(cert_pem);
  if (!cert_bio) return Fail(cert_bio.error());
  X509Ptr leaf;
  X509StackPtr chain(sk_X509_new_null());
  if (!chain) return Fail(takeOpenSslError("out of memory"));
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(cert_bio->get(), nullptr, noPassphrase, nullptr));
    if (!cert) {
      if (!onlyNoStartLine()) return Fail("parse certificate: " + takeOpenSslError("malformed PEM"));
      ERR_clear_error();
      break;
    }
    if (!leaf) {
      leaf = std::move(cert);
    } else if (sk_X509_push(chain.get(), cert.get()) > 0) {
      static_cast<void>(cert.release());  // the stack owns it now
    } else {
      return Fail(takeOpenSslError("out of memory"));
    }
  }
  if (!leaf) return Fail("no PEM certificate found");

  auto key_bio = memoryBio(key_pem);
  if (!key_bio) return Fail(key_bio.error());
  PKeyPtr key(PEM_read_bio_PrivateKey(key_bio->get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    if (!hasPrivateKeyBlock(key_pem)) {
      ERR_clear_error();
      return Fail("no PEM private key found");
    }
    return Fail("parse private key: " + takeOpenSslError("malformed PEM"));
  }

  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match the certificate");
  }
  ERR_clear_error();
  return std::shared_ptr<const Certificate>(new Certificate(std::move(leaf), std::move(chain), std::move(key)));
}

Result<std::shared_ptr<const Certificate>> Certificate::LoadFiles(const std::string& cert_path,
                                                                  const std::string& key_path) {
  auto cert_pem = ReadWholeFile(cert_path);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = ReadWholeFile(key_path);
  if (!key_pem) return Fail(key_pem.error());
  return FromPem(*cert_pem, *key_pem);
}

bool Certificate::UseIn(SSL* ssl) const noexcept {
  // The last argument replaces any pair set earlier on this SSL object.
  return SSL_use_cert_and_key(ssl, leaf_.get(), key_.get(), chain_.get(), 1) == 1;
}

Result<void> Certificate::UseIn(SSL_CTX* ctx) const {
  if (SSL_CTX_use_cert_and_key(ctx, leaf_.get(), key_.get(), chain_.get(), 1) != 1)
    return Fail("use certificate: " + takeOpenSslError("refused by OpenSSL"));
  return {};
}

}  // namespace kestle::tls
