#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http/fields.hpp"

/// Strict HTTP/1.1 request parsing as pure functions over bytes: each call
/// answers "complete", "need more" or "malformed" (with the status to send),
/// and does no I/O. Anything a lenient parser might read differently from an
/// upstream (bare LF, obs-fold, white space before ":", control bytes) is
/// malformed.
namespace kestle::net::server {

/// One parsed request head; the views point into the bytes given to the parser.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  /// 10 or 11.
  int version = 11;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

enum class ParseState { kComplete, kIncomplete, kMalformed };

struct HeadResult {
  ParseState state = ParseState::kIncomplete;
  /// Bytes of the head including its closing empty line (kComplete).
  std::size_t consumed = 0;
  /// The status to answer with (kMalformed): 400, 431 or 505.
  int status = 0;
};

/// Finds and parses a request head at the start of `bytes`. Empty lines
/// before the request line are skipped (and counted in `consumed`). A head
/// larger than `limit` bytes gives 431; `scanned` carries how far earlier
/// calls looked, so a head arriving in pieces is scanned once.
HeadResult ParseRequestHead(std::string_view bytes, std::size_t limit, std::size_t& scanned, RequestHead& head);

/// The request framing decided from a parsed head's fields.
struct Framing {
  enum class Body { kNone, kLength, kChunked } body = Body::kNone;
  std::uint64_t length = 0;
  /// 0 when the framing is acceptable, else the status to answer with:
  /// 400 (conflicting or malformed framing, Host problems) or 501 (a transfer
  /// coding other than chunked).
  int status = 0;
};

/// Checks Host, Content-Length and Transfer-Encoding of a head: exactly one
/// Host on HTTP/1.1 (at most one on HTTP/1.0); Content-Length as plain digits
/// without leading zeros, once; Transfer-Encoding exactly "chunked", once,
/// only on HTTP/1.1 and never together with Content-Length.
Framing CheckFraming(const RequestHead& head);

using http::IsToken;

/// Decodes a chunked body. Feed it the bytes after the head; it copies body
/// bytes out and keeps the trailer fields.
class ChunkDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;  ///< input bytes used
    std::size_t produced = 0;  ///< body bytes written to `out`
  };

  explicit ChunkDecoder(std::size_t trailer_limit = 64 * 1024) : trailer_limit_(trailer_limit) {}

  /// Consumes as much of `in` as it can, writing body bytes to `out`. Stops
  /// when `out` is full, the input is used up, the body ended or it failed.
  Step Decode(std::string_view in, std::span<char> out);

  bool done() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }
  const http::Fields& trailers() const { return trailers_; }

 private:
  enum class State { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kDone, kFailed };
  bool finishTrailerLine();

  State state_ = State::kSize;
  std::uint64_t remaining_ = 0;
  int size_digits_ = 0;
  std::string line_;
  std::size_t trailer_bytes_ = 0;
  std::size_t trailer_limit_;
  http::Fields trailers_;
};

/// Splits a request target into escaped path and query and decodes the path.
/// Origin form ("/a?b"), absolute form ("http://h/a", whose authority goes
/// to `authority`), "*" and, for CONNECT, authority form are accepted. Returns
/// false for anything else or for a malformed percent-escape.
bool SplitTarget(std::string_view method, std::string_view target, std::string& raw_path, std::string& path,
                 std::string& raw_query, std::string& authority);

}  // namespace kestle::net::server
