#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http/fields.hpp"

/// HTTP/1.1 response-head parsing as a pure function over bytes: each call
/// answers "complete", "need more" or "malformed", and does no I/O. It reads
/// what upstreams send: obs-fold continues a value (joined by one space),
/// Content-Length may repeat one value in a list, Transfer-Encoding is
/// chunked only when chunked is its last coding. A bare LF, a control byte
/// or a name that is not a token is malformed.
namespace kestle::net::client {

/// How the body of a response is delimited on its connection.
enum class BodyFraming {
  kNone,        ///< no body: 1xx, 204, 304, an answer to HEAD, Content-Length 0
  kLength,      ///< `ResponseHead::length` bytes
  kChunked,     ///< the chunked transfer coding
  kUntilClose,  ///< everything until the upstream closes the connection
};

/// One parsed response head.
struct ResponseHead {
  int status = 0;
  /// 10 or 11.
  int version = 11;
  /// The fields in order, names in canonical form.
  http::Fields fields;
  /// The declared Content-Length, also where the answer has no body (HEAD,
  /// 204, 304).
  std::optional<std::uint64_t> content_length;
  /// Connection (or Proxy-Connection) listed these tokens.
  bool connection_close = false;
  bool connection_keep_alive = false;
  BodyFraming framing = BodyFraming::kNone;

  /// The connection may carry another exchange once this body has ended: on
  /// HTTP/1.1 unless it says close, on HTTP/1.0 only when it says keep-alive,
  /// and never when the body runs until the close.
  bool KeepAlive() const;
};

/// Parses one response head. Give it all input from the head's first byte,
/// the same bytes again with more appended after each "need more": it keeps
/// the fields of the complete lines and goes on from the first line it could
/// not finish. Reset it (`= {}`) with the head for every new head (after an
/// interim 1xx answer).
class ResponseHeadParser {
 public:
  enum class State { kComplete, kIncomplete, kMalformed };
  struct Outcome {
    State state = State::kIncomplete;
    /// Bytes of the head including its closing empty line (kComplete).
    std::size_t consumed = 0;
    /// What is wrong (kMalformed), a literal: "bad field", "header limit exceeded"...
    std::string_view error;
  };

  ResponseHeadParser() = default;
  /// `limit`: the most bytes a head may take, its closing empty line included.
  explicit ResponseHeadParser(std::size_t limit) : limit_(limit) {}

  /// Parses on from where the last call stopped. `head_request`: the answer is
  /// to HEAD, so it has no body whatever its fields say.
  Outcome Parse(std::string_view bytes, bool head_request, ResponseHead& head);

 private:
  // Takes the framing and connection fields into the head (`name` in
  // canonical form); returns what is wrong with the field, or nothing.
  std::string_view applyField(std::string_view name, std::string_view value, ResponseHead& head);

  std::size_t limit_ = 1 << 20;
  // Where the next line starts; 0 until the status line is read.
  std::size_t next_ = 0;
  // A Transfer-Encoding field ended in chunked.
  bool chunked_ = false;
};

}  // namespace kestle::net::client
