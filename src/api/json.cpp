/*
 * Serialises an nlohmann ordered_json tree into compact JSON text by a recursive walk. append
 * switches on each value's type, writes scalars directly, and recurses into arrays and object
 * members in the order the document holds them. Strings go through appendString, which escapes
 * ASCII byte by byte and handles anything else per decoded UTF-8 sequence; doubles go through
 * appendDouble. Everything is appended to the one output string that EncodeJSON creates and
 * returns.
 */
#include "api/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"

namespace kestle::api {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 15];
  out += kHex[(code >> 8) & 15];
  out += kHex[(code >> 4) & 15];
  out += kHex[code & 15];
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are handled singly; a byte from 0x80 up begins a multi-byte sequence that is
    // decoded before it is copied or replaced.
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto [code, n] = DecodeUtf8(s.substr(i));
    if (n == 0) {
      appendUnicodeEscape(out, 0xFFFD);
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (code == 0x2028 || code == 0x2029) {
      appendUnicodeEscape(out, code);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void appendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += '0';
    return;
  }
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero and magnitudes from 1e-6 up to below 1e21 stay plain; e.g. 5e-7 and 2e21 take the
  // exponent branch.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  // With no precision given, to_chars writes the shortest digits that read back to the same
  // double.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                       exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (!exponent) {
    out.append(text);
    return;
  }
  // A negative exponent loses its leading zero ("1e-07" becomes "1e-7"); a
  // positive one keeps its sign and at least two digits ("1e+21").
  const auto e = text.find('e');
  // The mantissa and its 'e' are copied unchanged, then only the exponent is rewritten; e.g.
  // "1.5e-07" yields "1.5e-" and then "7".
  out.append(text.substr(0, e + 1));
  std::string_view exp = text.substr(e + 1);
  if (exp.starts_with('-')) {
    out += '-';
    exp.remove_prefix(1);
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  }
  out.append(exp);
}

void append(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: appendDouble(out, value.get<double>()); break;
    case Json::value_t::string: appendString(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        append(out, item);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

std::string EncodeJSON(const Json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace kestle::api
