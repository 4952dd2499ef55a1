#include "net/ssl/context.hpp"

#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "common/memory.hpp"

namespace kestle::net::ssl {
namespace {

// Wire-format protocol lists, in the server's order of preference.
constexpr unsigned char kH2AndHttp11[] = "\x02h2\x08http/1.1";
constexpr unsigned char kHttp11Only[] = "\x08http/1.1";

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) noexcept {
  const bool offer_h2 = arg != nullptr;
  const unsigned char* server = offer_h2 ? kH2AndHttp11 : kHttp11Only;
  const unsigned int server_len = offer_h2 ? sizeof(kH2AndHttp11) - 1 : sizeof(kHttp11Only) - 1;
  unsigned char* chosen = nullptr;
  unsigned char chosen_len = 0;
  // SSL_select_next_proto walks the first list (ours) and takes the first
  // entry the client also offers: the server's preference decides.
  if (SSL_select_next_proto(&chosen, &chosen_len, server, server_len, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  *outlen = chosen_len;
  return SSL_TLSEXT_ERR_OK;
}

void* sideAllocate(std::size_t size, const char*, int) { return side_heap::Allocate(size); }
void* sideReallocate(void* block, std::size_t size, const char*, int) { return side_heap::Reallocate(block, size); }
void sideFree(void* block, const char*, int) { side_heap::Free(block); }

}  // namespace

bool UseSideHeap() {
  if (!side_heap::Start()) return false;
  return CRYPTO_set_mem_functions(sideAllocate, sideReallocate, sideFree) == 1;
}

std::string TakeError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

Result<void> ApplyServerProtocols(SSL_CTX* ctx) {
  // TLS 1.2 with forward-secret AEAD suites only (no CBC, whose padding
  // checks invite timing attacks), and TLS 1.3 with OpenSSL's own suites,
  // which are all AEAD. The server's order decides.
  static constexpr const char* kTls12Suites =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return Fail(TakeError("set minimum TLS version"));
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) return Fail(TakeError("set TLS 1.2 cipher suites"));
  // Finite-field groups of at least 2048 bits for the DHE suites.
  SSL_CTX_set_dh_auto(ctx, 1);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Sessions resume by tickets (TLS 1.2 and 1.3), which the client keeps.
  // The server-side cache would only serve TLS 1.2 clients resuming by
  // session ID, and it held every TLS 1.2 session for hours: a burst of
  // connections stayed in memory long after they closed.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return {};
}

void InstallServerAlpn(SSL_CTX* ctx, bool offer_h2) {
  // The callback argument only carries the flag; no object is referenced.
  static int marker = 0;
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, offer_h2 ? &marker : nullptr);
}

Result<SslCtxPtr> NewServerContext(bool offer_h2) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(TakeError("SSL_CTX_new failed"));
  // Idle connections give their record buffers back; reads fetch whole
  // records (and what follows) in one system call.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  // Browsers close without close_notify: a bare TCP end is an ordinary end of
  // stream here, and message framing detects truncated bodies.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  static constexpr unsigned char kSessionContext[] = "kestle";
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof(kSessionContext) - 1);
  // One ticket per full handshake is enough for a browser or tool to resume.
  SSL_CTX_set_num_tickets(ctx.get(), 1);
  if (auto applied = ApplyServerProtocols(ctx.get()); !applied) return Fail(applied.error());
  InstallServerAlpn(ctx.get(), offer_h2);
  return ctx;
}

Result<void> UseCertificateFiles(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file) {
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return Fail(Error(TakeError("bad certificate")).Wrap("load " + cert_file));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(Error(TakeError("bad key")).Wrap("load " + key_file));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) return Fail("private key does not match the certificate");
  return {};
}

}  // namespace kestle::net::ssl
