#include "tls/manager.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/err.h>

#include "common/file.hpp"
#include "log/console.hpp"

namespace kestle::tls {
namespace {

constexpr std::string_view kCertSuffix = ".pem";
constexpr std::string_view kKeySuffix = "-key.pem";

// The directory and a file name joined by the path separator (a trailing
// separator on the directory is not doubled).
std::string joinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

std::string certPath(const std::string& dir, std::string_view domain) {
  return joinPath(dir, std::string(domain) + std::string(kCertSuffix));
}

std::string keyPath(const std::string& dir, std::string_view domain) {
  return joinPath(dir, std::string(domain) + std::string(kKeySuffix));
}

// The names of the directory's entries (not recursive, "." and ".." left out).
Result<std::vector<std::string>> listDirectory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Failf("open {}: {}", dir, OsErrorText(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return Failf("read {}: {}", dir, OsErrorText(err));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// The domains that have a certificate file and a key file in `dir`, in
// ascending byte order. Entries are not told apart by type. Logs an
// unreadable directory and a certificate without its key.
std::vector<std::string> discoverDomains(const std::string& dir) {
  auto names = listDirectory(dir);
  if (!names) {
    log::Errorf("Failed to read certs dir {}: {}", dir, names.error());
    return {};
  }
  std::vector<std::string> domains;
  for (const std::string& name : *names) {
    if (!name.ends_with(kCertSuffix) || name.ends_with(kKeySuffix)) continue;
    std::string domain = name.substr(0, name.size() - kCertSuffix.size());
    struct stat st {};
    if (::stat(keyPath(dir, domain).c_str(), &st) != 0) {
      log::Warnf("Cert {} has no matching {}-key.pem, skipping", name, domain);
      continue;
    }
    domains.push_back(std::move(domain));
  }
  std::sort(domains.begin(), domains.end());
  return domains;
}

// Picks the certificate for the connection's requested server name and sets
// it on the connection. Runs inside OpenSSL's handshake: it must not throw,
// and it takes only the store's read lock.
int selectCertificate(SSL* ssl, void* arg) noexcept {
  if (!SSL_is_server(ssl)) return 1;
  const auto* manager = static_cast<const Manager*>(arg);
  const char* requested = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const std::string_view server_name = requested != nullptr ? requested : "";
  try {
    auto cert = manager->GetCertificate(server_name);
    if (!cert) {
      // Left on the error queue so the failed handshake reports why.
      ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "%s", cert.error().message().c_str());
      return 0;
    }
    return (*cert)->UseIn(ssl) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

void Manager::LoadCerts(const std::string& dir, const std::string& base_domain) {
  std::unique_lock lock(mu_);
  for (const std::string& domain : discoverDomains(dir)) {
    auto cert = Certificate::LoadFiles(certPath(dir, domain), keyPath(dir, domain));
    if (!cert) {
      log::Errorf("Failed to load cert for *.{}: {}", domain, cert.error());
      continue;
    }
    auto [it, added] = certs_.try_emplace(domain, *cert);
    if (added) {
      log::Infof("Loaded cert for *.{}", domain);
    } else {
      it->second = std::move(*cert);
    }
  }
  if (!certs_.contains(base_domain)) {
    log::Errorf(
        "No cert for the base domain *.{} (expected {}/{}.pem) \u2014 run: mkcert -cert-file {}/{}.pem -key-file "
        "{}/{}-key.pem \"*.{}\"",
        base_domain, dir, base_domain, dir, base_domain, dir, base_domain, base_domain);
  }
}

Result<std::shared_ptr<const Certificate>> Manager::GetCertificate(std::string_view server_name) const {
  std::shared_lock lock(mu_);
  // The whole name first, then what follows each ".", so the most specific
  // stored domain wins. An empty name is the single candidate "".
  std::string_view candidate = server_name;
  for (;;) {
    if (auto it = certs_.find(candidate); it != certs_.end()) return it->second;
    const auto dot = candidate.find('.');
    if (dot == std::string_view::npos) break;
    candidate.remove_prefix(dot + 1);
  }
  if (certs_.empty()) return Failf("no certificate found for {}", server_name);
  return certs_.begin()->second;
}

std::vector<std::string> Manager::LoadedDomains() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> domains;
  domains.reserve(certs_.size());
  for (const auto& entry : certs_) domains.push_back(entry.first);
  return domains;
}

std::vector<RawCert> Manager::GetRawCerts(const std::string& dir) const {
  std::vector<RawCert> raw;
  for (std::string& domain : discoverDomains(dir)) {
    auto cert = ReadWholeFile(certPath(dir, domain));
    if (!cert) continue;
    auto key = ReadWholeFile(keyPath(dir, domain));
    if (!key) continue;
    raw.push_back(RawCert{std::move(*cert), std::move(*key), std::move(domain)});
  }
  return raw;
}

void InstallCertificateSelection(SSL_CTX* ctx, const Manager& manager) {
  SSL_CTX_set_cert_cb(ctx, selectCertificate, const_cast<Manager*>(&manager));
}

}  // namespace kestle::tls
