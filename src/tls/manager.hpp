#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "common/error.hpp"
#include "tls/certificate.hpp"

/// The certificate store: the certificate pairs found in the certificates
/// directory, chosen per TLS handshake by the client's requested server name.
namespace kestle::tls {

/// One certificate pair as file contents, unparsed.
struct RawCert {
  std::string Cert;    ///< the bytes of `<domain>.pem`
  std::string Key;     ///< the bytes of `<domain>-key.pem`
  std::string Domain;  ///< the certificate file's name less ".pem"

  bool operator==(const RawCert&) const = default;
};

/// The store. A pair `<domain>.pem` + `<domain>-key.pem` in the certificates
/// directory serves `<domain>` and every name below it. Entries are added and
/// replaced by `LoadCerts`, never removed. Domains are compared as exact
/// byte strings.
///
/// Thread safety: every member may be called from any thread. `LoadCerts`
/// holds the write lock for its whole run (scan and parsing), so a handshake
/// that needs a certificate waits until a reload has finished; the getters
/// take the read lock and run in parallel with each other.
class Manager {
 public:
  /// An empty store: every handshake fails until `LoadCerts` finds a pair.
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Scans `dir` and loads every pair found, logging as it goes:
  /// "Failed to read certs dir ...", "Cert ... has no matching ...-key.pem,
  /// skipping", "Failed to load cert for *.<domain>: ..." (the earlier
  /// certificate of that domain, if any, stays), "Loaded cert for *.<domain>"
  /// the first time a domain loads (a later replacement is silent), and the
  /// mkcert hint when no pair is stored for `base_domain` afterwards.
  /// Blocking file I/O: call it from the startup or configuration task,
  /// never from a connection's strand.
  void LoadCerts(const std::string& dir, const std::string& base_domain);

  /// The certificate for a requested server name (empty when the client sent
  /// none): the stored domain that equals the name or is its longest suffix
  /// on a label boundary ("a.b.shop.test" tries a.b.shop.test, b.shop.test,
  /// shop.test, test); when none is stored, the smallest stored domain's
  /// certificate. Fails with "no certificate found for <name>" only when the
  /// store is empty. Allocates nothing on success.
  Result<std::shared_ptr<const Certificate>> GetCertificate(std::string_view server_name) const;

  /// The stored domains in ascending byte order.
  std::vector<std::string> LoadedDomains() const;

  /// Scans `dir` (with the scan's own log lines) and returns the raw bytes of
  /// every pair whose two files can be read, in ascending domain order.
  /// Touches only the file system, never the stored certificates; nothing is
  /// parsed. Blocking file I/O, as for `LoadCerts`.
  std::vector<RawCert> GetRawCerts(const std::string& dir) const;

 private:
  mutable std::shared_mutex mu_;
  // Ordered, so the fallback (smallest domain) is begin() and the listing is
  // already sorted; std::less<> allows lookups by string_view.
  std::map<std::string, std::shared_ptr<const Certificate>, std::less<>> certs_;
};

/// Makes every server handshake on `ctx` present the certificate that
/// `manager.GetCertificate` chooses for the client's server name (SNI), set
/// on the connection's SSL object from the already parsed pair; no file is
/// read during a handshake. When the store is empty the handshake fails and
/// OpenSSL's error queue carries "no certificate found for <name>".
/// Replaces any certificate callback set earlier on `ctx`; ALPN and the other
/// callbacks are untouched, so call this together with the ALPN setup on
/// every SSL_CTX that serves the store's names.
///
/// Lifetime: `ctx` keeps a plain pointer to `manager`, so the manager must
/// outlive `ctx` and every connection made from it. The process creates one
/// manager at start and keeps it until exit.
void InstallCertificateSelection(SSL_CTX* ctx, const Manager& manager);

}  // namespace kestle::tls
