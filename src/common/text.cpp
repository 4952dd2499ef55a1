/*
 * Holds the text helpers for showing and cleaning input. DecodeUtf8 reads one strict UTF-8
 * sequence, and Quote uses it to wrap text in double quotes. Quote keeps printable characters as
 * they are and escapes the rest, so that any byte string shows on one unambiguous line. TrimSpace
 * cuts ASCII white space from both ends and returns a view into the caller's text, not a copy.
 */
#include "common/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace kestle {
namespace {

// Characters outside ASCII that are not shown as they are: C1 controls, the
// non-breaking and special spaces, line and paragraph separators, format marks.
bool printableRune(char32_t cp) {
  // Quote handles ASCII itself; 0x80 to 0x9F are the C1 controls.
  if (cp < 0xA0) return false;
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Catches the two noncharacters at the end of every plane, such as 0x1FFFF, whose bits masked
  // with 0xFFFE give 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  // Planes 15 and 16 are private use.
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

// Returns the code point and its byte count of 1 to 4. It returns {0, 0} for empty input, a bad
// lead byte, a truncated sequence or a bad continuation byte.
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view s) {
  if (s.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    return {b0, 1};
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above U+10FFFF (reachable
  // from lead byte F4) and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A byte that does not start a valid sequence is escaped alone as \xNN, and decoding resumes
    // at the next byte.
    auto [cp, len] = DecodeUtf8(text.substr(i));
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (printableRune(cp)) {
      out.append(text.substr(i, len));
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  // Empty or all-space input gives an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace kestle
