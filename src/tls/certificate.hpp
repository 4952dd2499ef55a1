#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/error.hpp"

namespace kestle::tls {

/// Owning pointers for the OpenSSL objects a certificate pair is made of.
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_pop_free(p, X509_free); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

/// One parsed certificate pair: the leaf certificate, the certificates that
/// follow it in the PEM file (sent to clients as the chain), and the private
/// key that belongs to the leaf. Immutable once built, so one instance may be
/// shared by any number of threads and handshakes; OpenSSL takes its own
/// references when the pair is applied to an SSL object or context.
class Certificate {
 public:
  /// Parses a PEM certificate chain (at least one certificate; the first is
  /// the leaf, blocks of other types are skipped) and a PEM private key, and
  /// checks that the key belongs to the leaf. Encrypted keys are refused,
  /// never prompted for. Errors: "no PEM certificate found", "no PEM private
  /// key found", "parse certificate: ...", "parse private key: ...",
  /// "private key does not match the certificate".
  static Result<std::shared_ptr<const Certificate>> FromPem(std::string_view cert_pem, std::string_view key_pem);

  /// Reads both files whole and parses them as `FromPem` does. A file that
  /// cannot be read gives "open <path>: <reason>" or "read <path>: <reason>".
  static Result<std::shared_ptr<const Certificate>> LoadFiles(const std::string& cert_path,
                                                              const std::string& key_path);

  /// The leaf certificate (never null).
  X509* leaf() const { return leaf_.get(); }
  /// The certificates after the leaf, in file order (never null, may be empty).
  STACK_OF(X509) * chain() const { return chain_.get(); }
  /// The leaf's private key (never null).
  EVP_PKEY* key() const { return key_.get(); }

  /// Makes `ssl` present this pair, replacing anything set before. Safe inside
  /// OpenSSL callbacks; returns false when OpenSSL refuses the pair.
  bool UseIn(SSL* ssl) const noexcept;
  /// Makes every connection of `ctx` present this pair.
  Result<void> UseIn(SSL_CTX* ctx) const;

 private:
  Certificate(X509Ptr leaf, X509StackPtr chain, PKeyPtr key)
      : leaf_(std::move(leaf)), chain_(std::move(chain)), key_(std::move(key)) {}

  X509Ptr leaf_;
  X509StackPtr chain_;
  PKeyPtr key_;
};

}  // namespace kestle::tls
