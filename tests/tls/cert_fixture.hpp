#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

namespace kestle::tls::testing {

/// A directory of certificate pairs made once per test run by the test CA
/// (ca.pem there): alpha.test, beta.test, shop.test, b.shop.test,
/// bad.test, localtest.me, and in "<pool>/v2" a second shop.test pair.
/// Empty when openssl failed.
const std::string& PoolDir();

/// Copies `<domain>.pem` and `<domain>-key.pem` from the pool (or its "v2"
/// generation) into `dir`.
void CopyPair(const std::string& domain, const std::string& dir, bool second_generation = false);

/// The subject common name of a certificate.
std::string CommonName(X509* cert);

}  // namespace kestle::tls::testing
