/*
 * Builds, once per test process, a temporary pool of certificate pairs signed by one test CA, and
 * copies pairs from it into test directories. The v2 subfolder holds a second shop.test pair
 * signed by the same CA. CommonName reads a certificate's subject common name.
 */
#include "tls/cert_fixture.hpp"

#include <filesystem>

#include "support/files.hpp"
#include "support/process.hpp"

namespace kestle::tls::testing {

using kestle::testing::MakeCertPair;
using kestle::testing::TempDir;

const std::string& PoolDir() {
  // Function-local statics are initialised once. The pool is created before the lambda uses it and
  // is removed with its contents at exit. A failure is cached as an empty path and never retried.
  static TempDir pool;
  static const std::string path = [] {
    std::filesystem::create_directory(pool / "v2");
    for (const char* domain : {"alpha.test", "beta.test", "shop.test", "b.shop.test", "bad.test", "localtest.me"}) {
      if (!MakeCertPair(pool.path(), domain, pool.path())) return std::string();
    }
    if (!MakeCertPair(pool / "v2", "shop.test", pool.path())) return std::string();
    return pool.path();
  }();
  return path;
}

void CopyPair(const std::string& domain, const std::string& dir, bool second_generation) {
  const std::filesystem::path from =
      second_generation ? std::filesystem::path(PoolDir()) / "v2" : std::filesystem::path(PoolDir());
  for (const std::string& name : {domain + ".pem", domain + "-key.pem"}) {
    std::filesystem::copy_file(from / name, std::filesystem::path(dir) / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

std::string CommonName(X509* cert) {
  char text[256] = {};
  // A negative result means the subject has no common name, and an empty string is returned.
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text) < 0) return {};
  return text;
}

}  // namespace kestle::tls::testing
