/*
 * Parses HTTP/1.x request heads, decides how a request body is framed, decodes chunked bodies and
 * splits request targets, all over bytes the caller hands in and with no I/O. ParseRequestHead
 * fills a RequestHead whose views point into the caller's buffer, and CheckFraming then reads that
 * head's fields to choose no body, a fixed length or chunked. A ChunkDecoder keeps its state
 * between Decode calls, so a chunked body may arrive in pieces of any size. Head fields and chunk
 * trailers both go through parseFieldLine, so the same field rules hold for both.
 */
#include "net/server/h1_parser.hpp"

#include <algorithm>
#include <cstring>

#include "net/http/percent.hpp"

namespace kestle::net::server {
namespace {

// Case-insensitive comparison, used for field names and also for the "chunked" coding and the URL
// scheme.
bool equalsIgnoreCase(std::string_view a, std::string_view b) { return http::Fields::NameEquals(a, b); }

// Parses "name: value" (without the line end) into a field.
bool parseFieldLine(std::string_view line, std::string_view& name, std::string_view& value) {
  const auto colon = line.find(':');
  // A line with no colon, or starting with one, has no name; a name that fails IsToken (e.g. white
  // space before the colon, or a leading space from obs-fold) is refused next.
  if (colon == std::string_view::npos || colon == 0) return false;
  name = line.substr(0, colon);
  if (!IsToken(name)) return false;
  value = http::TrimOws(line.substr(colon + 1));
  // True only when FieldValuePrefix accepts every byte of the trimmed value, so a single bad byte
  // refuses the whole line.
  return http::FieldValuePrefix(value) == value.size();
}

int parseRequestLine(std::string_view line, RequestHead& head) {
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  head.method = line.substr(0, sp1);
  if (!IsToken(head.method)) return 400;
  // The target ends at the second space, so extra spaces push into the version: "GET /a b
  // HTTP/1.1" leaves "b HTTP/1.1" as the version and gives 400.
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return 400;
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (head.target.empty()) return 400;
  for (char c : head.target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return 400;
  }
  const std::string_view version = line.substr(sp2 + 1);
  // Only the exact shape "HTTP/d.d" is well formed; "HTTP/1" is 400, while a well-formed
  // "HTTP/2.0" falls through to 505.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return 400;
  }
  if (version == "HTTP/1.1") {
    head.version = 11;
  } else if (version == "HTTP/1.0") {
    head.version = 10;
  } else {
    return 505;
  }
  return 0;
}

}  // namespace

HeadResult ParseRequestHead(std::string_view bytes, std::size_t limit, std::size_t& scanned, RequestHead& head) {
  std::size_t start = 0;
  while (start + 1 < bytes.size() && bytes[start] == '\r' && bytes[start + 1] == '\n') start += 2;
  if (start < bytes.size() && bytes[start] == '\n') return {ParseState::kMalformed, 0, 400};

  std::size_t end = 0;
  // `scanned` is an absolute index into `bytes`, so the caller must pass the buffer from the same
  // start on each call.
  std::size_t pos = std::max(scanned, start);
  for (; pos < bytes.size(); ++pos) {
    // Checked before the end test, so a head of exactly `limit` bytes is accepted; with limit 8,
    // reaching byte start+8 without an end gives 431.
    if (pos - start >= limit) return {ParseState::kMalformed, 0, 431};
    if (bytes[pos] != '\n') continue;
    // Each LF must follow a CR, so every line of a complete head ends in CR LF.
    if (pos == start || bytes[pos - 1] != '\r') return {ParseState::kMalformed, 0, 400};
    // The end is LF after CR after LF, i.e. "\r\n\r\n"; needing pos-start >= 3 keeps the match
    // inside this head.
    if (pos - start >= 3 && bytes[pos - 2] == '\n') {
      end = pos + 1;
      break;
    }
  }
  // On kIncomplete pos equals bytes.size(), so the next call resumes at the first new byte.
  scanned = pos;
  if (end == 0) return {ParseState::kIncomplete, 0, 0};

  head.fields.clear();
  // Drops only the closing CR LF, so every remaining line, the last field line included, still
  // ends in CR LF and the find below always succeeds.
  std::string_view block = bytes.substr(start, end - start - 2);
  bool first = true;
  while (!block.empty()) {
    const auto lf = block.find('\n');
    std::string_view line = block.substr(0, lf - 1);  // without CR LF; every LF follows a CR here
    block.remove_prefix(lf + 1);
    // A CR inside a line is a bare CR and is refused.
    if (line.find('\r') != std::string_view::npos) return {ParseState::kMalformed, 0, 400};
    if (first) {
      first = false;
      if (int status = parseRequestLine(line, head); status != 0) return {ParseState::kMalformed, 0, status};
      continue;
    }
    // A line starting with white space continues the previous one (obs-fold),
    // which upstreams may read differently: refused.
    std::string_view name, value;
    if (!parseFieldLine(line, name, value)) return {ParseState::kMalformed, 0, 400};
    head.fields.emplace_back(name, value);
  }
  return {ParseState::kComplete, end, 0};
}

Framing CheckFraming(const RequestHead& head) {
  Framing out;
  int hosts = 0, lengths = 0, codings = 0;
  std::string_view length, coding;
  for (const auto& [name, value] : head.fields) {
    if (equalsIgnoreCase(name, "Host")) {
      ++hosts;
      // Status is recorded and the scan goes on, so the count checks below still see every Host.
      if (value.find_first_of(" \t") != std::string_view::npos) out.status = 400;
    } else if (equalsIgnoreCase(name, "Content-Length")) {
      ++lengths;
      length = value;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      ++codings;
      coding = value;
    }
  }
  if (out.status != 0 || hosts > 1 || (head.version == 11 && hosts == 0)) return {Framing::Body::kNone, 0, 400};
  if (codings > 0) {
    if (head.version == 10 || codings > 1 || lengths > 0) return {Framing::Body::kNone, 0, 400};
    // Exactly one coding, "chunked" (any case); a Content-Length alongside was refused just above.
    if (equalsIgnoreCase(coding, "chunked")) return {Framing::Body::kChunked, 0, 0};
    // A list of codings we do not decode (gzip, "gzip, chunked", "chunked,
    // chunked"): 501 when it is well formed, 400 otherwise.
    std::string_view rest = coding;
    while (true) {
      const auto comma = rest.find(',');
      // Each comma-separated element, with surrounding white space trimmed, must be a token;
      // "gzip, chunked" gives 501.
      if (!IsToken(http::TrimOws(rest.substr(0, comma)))) return {Framing::Body::kNone, 0, 400};
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return {Framing::Body::kNone, 0, 501};
  }
  if (lengths > 1) return {Framing::Body::kNone, 0, 400};
  if (lengths == 1) {
    // Leading zeros ("005") are refused too: a reader that takes them for
    // another number could frame the body differently.
    const auto n = http::ParseContentLength(length);
    // "0" passes, while "00" or "005" is refused.
    if (!n || (length.size() > 1 && length[0] == '0')) return {Framing::Body::kNone, 0, 400};
    // A length of zero is reported as no body, not as kLength.
    return {*n == 0 ? Framing::Body::kNone : Framing::Body::kLength, *n, 0};
  }
  return out;
}

ChunkDecoder::Step ChunkDecoder::Decode(std::string_view in, std::span<char> out) {
  Step s;
  constexpr std::size_t kSizeLineLimit = 4096;
  while (s.consumed < in.size()) {
    const char c = in[s.consumed];
    switch (state_) {
      case State::kSize: {
        const int v = http::HexDigit(c);
        if (v >= 0) {
          // 15 hex digits keep the size far from overflow.
          if (++size_digits_ > 15) {
            state_ = State::kFailed;
            return s;
          }
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(v);
        } else if (size_digits_ > 0 && c == ';') {
          state_ = State::kExtension;
          line_.clear();
        } else if (size_digits_ > 0 && c == '\r') {
          state_ = State::kSizeLf;
        } else {
          state_ = State::kFailed;
          return s;
        }
        ++s.consumed;
        break;
      }
      case State::kExtension:
        // Chunk extensions are ignored; they are bounded and must not hold
        // control bytes (a bare LF here would end the line for some readers).
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (!http::IsFieldValueByte(c) || line_.size() >= kSizeLineLimit) {
          state_ = State::kFailed;
          return s;
        } else {
          // Only the length of the extension matters, so line_ holds placeholder bytes to count it
          // against kSizeLineLimit.
          line_.push_back('x');
        }
        ++s.consumed;
        break;
      case State::kSizeLf:
        if (c != '\n') {
          state_ = State::kFailed;
          return s;
        }
        ++s.consumed;
        size_digits_ = 0;
        line_.clear();
        // A zero-size chunk is the last one, and trailer lines follow it.
        state_ = remaining_ == 0 ? State::kTrailer : State::kData;
        break;
      case State::kData: {
        const std::size_t n =
            std::min<std::uint64_t>(remaining_, std::min(in.size() - s.consumed, out.size() - s.produced));
        // remaining_ is never zero in kData and input is left, so n is zero only when `out` is
        // full: the caller drains it and calls again.
        if (n == 0) return s;
        std::memcpy(out.data() + s.produced, in.data() + s.consumed, n);
        s.consumed += n;
        s.produced += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
      case State::kDataLf:
        if (c != (state_ == State::kDataCr ? '\r' : '\n')) {
          state_ = State::kFailed;
          return s;
        }
        ++s.consumed;
        state_ = state_ == State::kDataCr ? State::kDataLf : State::kSize;
        break;
      case State::kTrailer:
        ++s.consumed;
        if (c != '\n') {
          // trailer_bytes_ is never reset, so trailer_limit_ bounds all trailer lines together; LF
          // bytes are not counted.
          if (++trailer_bytes_ > trailer_limit_) {
            state_ = State::kFailed;
            return s;
          }
          line_.push_back(c);
          break;
        }
        if (line_.empty() || line_.back() != '\r') {
          state_ = State::kFailed;
          return s;
        }
        line_.pop_back();
        if (line_.empty()) {
          // The empty line ends the body; bytes after it stay unconsumed for the caller, e.g. a
          // pipelined request.
          state_ = State::kDone;
          return s;
        }
        if (!finishTrailerLine()) {
          state_ = State::kFailed;
          return s;
        }
        line_.clear();
        break;
      case State::kDone:
      case State::kFailed: return s;
    }
  }
  return s;
}

bool ChunkDecoder::finishTrailerLine() {
  std::string_view name, value;
  if (line_.find('\r') != std::string::npos || !parseFieldLine(line_, name, value)) return false;
  trailers_.Add(name, value);
  return true;
}

bool SplitTarget(std::string_view method, std::string_view target, std::string& raw_path, std::string& path,
                 std::string& raw_query, std::string& authority) {
  raw_path.clear();
  path.clear();
  raw_query.clear();
  authority.clear();
  // Authority form is taken only for CONNECT; an empty target there returns false.
  if (method == "CONNECT" && !target.starts_with('/')) {
    authority = target;
    return !target.empty();
  }
  if (target == "*") {
    raw_path = path = "*";
    return true;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    std::size_t scheme_end = 0;
    if (rest.size() > 7 && equalsIgnoreCase(rest.substr(0, 7), "http://")) {
      scheme_end = 7;
    } else if (rest.size() > 8 && equalsIgnoreCase(rest.substr(0, 8), "https://")) {
      scheme_end = 8;
    } else {
      return false;
    }
    rest.remove_prefix(scheme_end);
    const auto auth_end = std::min(rest.find_first_of("/?"), rest.size());
    authority = rest.substr(0, auth_end);
    rest.remove_prefix(auth_end);
    if (authority.empty()) return false;
  }
  const auto q = rest.find('?');
  raw_path = rest.substr(0, q);
  if (raw_path.empty()) raw_path = "/";
  if (q != std::string_view::npos) raw_query = rest.substr(q + 1);
  // Only the path is percent-decoded; raw_query keeps its escapes, and a bad escape makes the
  // whole target fail.
  return http::PercentDecode(raw_path, path);
}

}  // namespace kestle::net::server
