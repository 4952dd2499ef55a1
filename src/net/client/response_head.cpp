#include "net/client/response_head.hpp"

#include <cstring>
#include <string>

namespace kestle::net::client {
namespace {

using namespace std::string_view_literals;

using Outcome = ResponseHeadParser::Outcome;
using State = ResponseHeadParser::State;

// A value continued over several lines (obs-fold) may take this many bytes
// once its lines are joined.
constexpr std::size_t kFoldedValueLimit = 4096;
// Room for a field name's canonical form on the stack.
constexpr std::size_t kNameRoom = 256;

constexpr bool isOws(char c) { return c == ' ' || c == '\t'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

Outcome malformed(std::string_view error) { return {State::kMalformed, 0, error}; }

enum class Line { kDone, kMore, kBadByte, kBadEnding, kTooLong };

// Moves `at` over the text of a line to its CR. Only CR LF may end the text:
// another control byte (a bare LF among them) is malformed.
inline Line findLineEnd(std::string_view bytes, std::size_t& at) {
  at += http::FieldValuePrefix(bytes.substr(at));
  if (at >= bytes.size()) return Line::kMore;
  if (bytes[at] != '\r') return Line::kBadByte;
  if (at + 1 >= bytes.size()) return Line::kMore;
  return bytes[at + 1] == '\n' ? Line::kDone : Line::kBadEnding;
}

// Reads one line of a field value from `at`: [first, last) is its text
// without white space around it, and `at` ends on the first byte of the next
// line, which must have arrived too.
inline Line readValueLine(std::string_view bytes, std::size_t& at, std::size_t& first, std::size_t& last) {
  while (at < bytes.size() && isOws(bytes[at])) ++at;
  first = at;
  if (const Line line = findLineEnd(bytes, at); line != Line::kDone) return line;
  last = at;
  while (last > first && isOws(bytes[last - 1])) --last;
  at += 2;
  return at < bytes.size() ? Line::kDone : Line::kMore;
}

// Reads the lines that continue a value (`at` is on the white space that
// starts the first of them) into `folded`: the parts that are not empty,
// joined by one space.
Line readFolded(std::string_view bytes, std::size_t& at, std::size_t& first, std::size_t& last, std::string& folded) {
  for (;;) {
    if (last != first) {
      const std::size_t add = (folded.empty() ? 0 : 1) + (last - first);
      if (folded.size() + add > kFoldedValueLimit) return Line::kTooLong;
      if (!folded.empty()) folded.push_back(' ');
      folded.append(bytes.substr(first, last - first));
    }
    if (!isOws(bytes[at])) return Line::kDone;
    ++at;
    if (const Line line = readValueLine(bytes, at, first, last); line != Line::kDone) return line;
  }
}

// A Connection list: tokens separated by commas, empty items allowed.
bool readConnection(std::string_view value, ResponseHead& head) {
  bool valid = true;
  http::ForEachListItem(value, [&](std::string_view item) {
    if (!http::IsToken(item)) {
      valid = false;
    } else if (http::Fields::NameEquals(item, "close")) {
      head.connection_close = true;
    } else if (http::Fields::NameEquals(item, "keep-alive")) {
      head.connection_keep_alive = true;
    }
  });
  return valid;
}

// Content-Length: one decimal or a list repeating one decimal ("5, 5"), the
// same as any earlier Content-Length of the head.
std::string_view readContentLength(std::string_view value, ResponseHead& head) {
  std::optional<std::uint64_t> length = head.content_length;
  for (;;) {
    const auto comma = value.find(',');
    const auto n = http::ParseContentLength(http::TrimOws(value.substr(0, comma)));
    if (!n) return "bad Content-Length";
    if (length && *length != *n) return "multiple Content-Length";
    length = n;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  head.content_length = length;
  return {};
}

// Whether the codings end in chunked: the first "chunked" of the list is its
// last coding. The list is read up to its first malformed item; a coding that
// starts that item still counts ("chunked;x" ends in chunked).
bool endsInChunked(std::string_view value) {
  bool chunked = false, stopped = false;
  http::ForEachListItem(value, [&](std::string_view item) {
    if (stopped) return;
    std::size_t n = 0;
    while (n < item.size() && http::IsTokenChar(item[n])) ++n;
    if (n == 0 || chunked) {
      chunked = chunked && n == 0;
      stopped = true;
      return;
    }
    chunked = http::Fields::NameEquals(item.substr(0, n), "chunked");
    stopped = n != item.size();
  });
  return chunked;
}

}  // namespace

bool ResponseHead::KeepAlive() const {
  const bool wanted = version == 11 ? !connection_close : connection_keep_alive;
  return wanted && framing != BodyFraming::kUntilClose;
}

ResponseHeadParser::Outcome ResponseHeadParser::Parse(std::string_view bytes, bool head_request, ResponseHead& head) {
  // A head that has not ended within the limit is refused once the limit's
  // worth of bytes has arrived.
  const bool at_limit = bytes.size() >= limit_;
  if (at_limit) bytes = bytes.substr(0, limit_);
  const auto more = [&] { return at_limit ? malformed("header limit exceeded") : Outcome{}; };
  const std::size_t size = bytes.size();

  if (next_ == 0) {
    // "HTTP/1.1 200 OK": each part is judged once all its bytes are here.
    if (size < 8) return more();
    const char* s = bytes.data();
    if (std::memcmp(s, "HTTP/", 5) != 0 || !isDigit(s[5]) || s[6] != '.' || !isDigit(s[7])) {
      return malformed("bad version");
    }
    const int version = (s[5] - '0') * 10 + (s[7] - '0');
    if (version != 10 && version != 11) return malformed("bad version");
    if (size < 9) return more();
    if (s[8] != ' ') return malformed("bad version");
    if (size < 13) return more();
    if (!isDigit(s[9]) || !isDigit(s[10]) || !isDigit(s[11]) || s[12] != ' ') return malformed("bad status");
    std::size_t at = 13;
    switch (findLineEnd(bytes, at)) {
      case Line::kDone: break;
      case Line::kBadByte: return malformed("bad reason");
      case Line::kBadEnding: return malformed("bad line ending");
      default: return more();
    }
    head.version = version;
    head.status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
    next_ = at + 2;
  }

  std::string folded;  // a value continued over several lines
  for (;;) {
    std::size_t p = next_;
    if (size - p < 2) return more();
    if (bytes[p] == '\r') {
      if (bytes[p + 1] != '\n') return malformed("bad line ending");
      break;
    }

    // The name: a token right before the colon, kept in canonical form
    // (folded on the stack, but for freak lengths). A byte that cannot
    // belong to a name is malformed also before the colon has come.
    char canonical[kNameRoom];
    const std::string_view window = bytes.substr(p, kNameRoom);
    std::size_t end = p + http::Fields::CanonicalPrefix(window, canonical);
    const bool fits = end < p + window.size();
    if (!fits) {
      while (end < size && http::IsTokenChar(bytes[end])) ++end;
      if (end >= size) return more();
    }
    if (bytes[end] != ':' || end == p) return malformed("bad field");
    const std::string_view name = fits ? std::string_view(canonical, end - p) : bytes.substr(p, end - p);
    p = end + 1;

    // The value, without white space around it. A line that starts with
    // white space continues it (obs-fold): the byte after the line end must
    // have arrived to tell.
    std::size_t first = 0, last = 0;
    folded.clear();
    Line line = readValueLine(bytes, p, first, last);
    if (line == Line::kDone && isOws(bytes[p])) line = readFolded(bytes, p, first, last, folded);
    switch (line) {
      case Line::kDone: break;
      case Line::kMore: return more();
      case Line::kBadByte: return malformed("bad value");
      case Line::kBadEnding: return malformed("bad line ending");
      case Line::kTooLong: return malformed("header limit exceeded");
    }
    const std::string_view value = folded.empty() ? bytes.substr(first, last - first) : std::string_view(folded);

    if (fits) {
      // Only names of 10 to 17 bytes play a part in the framing.
      if (name.size() >= 10 && name.size() <= 17) {
        if (const auto error = applyField(name, value, head); !error.empty()) return malformed(error);
      }
      head.fields.AddRaw(name, value);
    } else {
      head.fields.Add(name, value);
    }
    next_ = p;
  }

  // The framing decision, once the whole head is known.
  if (head_request || head.status / 100 == 1 || head.status == 204 || head.status == 304) {
    head.framing = BodyFraming::kNone;
  } else if (head.content_length) {
    head.framing = *head.content_length > 0 ? BodyFraming::kLength : BodyFraming::kNone;
  } else if (chunked_) {
    head.framing = BodyFraming::kChunked;
  } else {
    head.framing = BodyFraming::kUntilClose;
  }
  return {State::kComplete, next_ + 2, {}};
}

std::string_view ResponseHeadParser::applyField(std::string_view name, std::string_view value, ResponseHead& head) {
  // `name` is in canonical form: plain comparisons find the fields.
  if (name == "Connection"sv || name == "Proxy-Connection"sv) {
    // Most answers name one token as it is usually spelled: no list to read.
    if (value == "keep-alive"sv) {
      head.connection_keep_alive = true;
    } else if (value == "close"sv) {
      head.connection_close = true;
    } else if (!readConnection(value, head)) {
      return "bad value";
    }
  } else if (name == "Content-Length"sv) {
    // Content-Length beside chunked would frame the body twice.
    if (chunked_) return "bad Content-Length";
    return readContentLength(value, head);
  } else if (name == "Transfer-Encoding"sv) {
    if (chunked_ || head.content_length) return "bad Transfer-Encoding";
    chunked_ = endsInChunked(value);
  }
  return {};
}

}  // namespace kestle::net::client
