/*
 * Builds an OpenSSL filter BIO that serves a held byte prefix before reading from the BIO beneath
 * it, and splices such a filter in front of a TLS connection's read BIO. Reads drain the prefix
 * first and then pass through; writes and controls pass through, and a pending query adds the
 * unread prefix to the count below. The prefix state lives on the heap as the BIO's data and is
 * freed by the destroy callback.
 */
#include "server/prefixed_conn.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kestle::server {
namespace {

// Read position within the unowned prefix bytes; offset never passes bytes.size(), because a read
// copies at most left() bytes.
struct Prefix {
  std::string_view bytes;
  std::size_t offset = 0;

  std::size_t left() const { return bytes.size() - offset; }
};

Prefix* prefixOf(BIO* bio) { return static_cast<Prefix*>(BIO_get_data(bio)); }

int prefixedRead(BIO* bio, char* out, int len) noexcept {
  BIO_clear_retry_flags(bio);
  Prefix* prefix = prefixOf(bio);
  if (prefix != nullptr && prefix->left() > 0) {
    if (len <= 0) return 0;
    const std::size_t k = std::min(prefix->left(), static_cast<std::size_t>(len));
    std::memcpy(out, prefix->bytes.data() + prefix->offset, k);
    prefix->offset += k;
    return static_cast<int>(k);
  }
  BIO* next = BIO_next(bio);
  if (next == nullptr) return 0;
  const int n = BIO_read(next, out, len);
  // The next BIO's retry flags are copied so that a would-block read below is reported as
  // retryable, not as end of stream.
  BIO_copy_next_retry(bio);
  return n;
}

int prefixedWrite(BIO* bio, const char* data, int len) noexcept {
  BIO_clear_retry_flags(bio);
  BIO* next = BIO_next(bio);
  if (next == nullptr) return 0;
  const int n = BIO_write(next, data, len);
  BIO_copy_next_retry(bio);
  return n;
}

long prefixedCtrl(BIO* bio, int cmd, long larg, void* parg) noexcept {
  BIO* next = BIO_next(bio);
  if (cmd == BIO_CTRL_PENDING) {
    const Prefix* prefix = prefixOf(bio);
    // Unread prefix bytes are counted as pending, capped at LONG_MAX, so a pending query reports
    // them as readable along with what the next BIO holds.
    const long held = prefix == nullptr ? 0 : static_cast<long>(std::min<std::size_t>(prefix->left(), LONG_MAX));
    return held + (next == nullptr ? 0 : BIO_ctrl(next, cmd, larg, parg));
  }
  if (next == nullptr) return 0;
  return BIO_ctrl(next, cmd, larg, parg);
}

int prefixedCreate(BIO* bio) noexcept {
  BIO_set_init(bio, 1);
  return 1;
}

int prefixedDestroy(BIO* bio) noexcept {
  delete prefixOf(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* prefixedMethod() {
  // Built once, on the first call, and shared by every prefixed BIO.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "kestle prefixed");
    BIO_meth_set_read(m, prefixedRead);
    BIO_meth_set_write(m, prefixedWrite);
    BIO_meth_set_ctrl(m, prefixedCtrl);
    BIO_meth_set_create(m, prefixedCreate);
    BIO_meth_set_destroy(m, prefixedDestroy);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewPrefixedBio(std::string_view prefix) {
  const BIO_METHOD* method = prefixedMethod();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  // The BIO owns this Prefix; prefixedDestroy deletes it when the BIO is freed.
  BIO_set_data(bio, new Prefix{prefix});
  return bio;
}

Result<void> PrefixReads(SSL* ssl, std::string_view prefix) {
  BIO* live = SSL_get_rbio(ssl);
  if (live == nullptr) return Fail("prefixed read: the connection has no read BIO");
  BIO* filter = NewPrefixedBio(prefix);
  if (filter == nullptr) return Fail("prefixed read: out of memory");
  // The live BIO now has one more owner, the filter's chain: each owner frees
  // its own reference when the connection is freed, whichever goes first.
  // SSL_set0_rbio drops the reference the connection held for reading.
  BIO_up_ref(live);
  BIO_push(filter, live);
  SSL_set0_rbio(ssl, filter);
  return {};
}

}  // namespace kestle::server
