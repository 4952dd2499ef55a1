/*
 * Percent-escaping for paths: decoding and checking escapes, escaping decoded paths or non-ASCII
 * bytes, and putting escape digits in upper case. Every escape written goes through appendEscape
 * and its upper-case digit table, and every escape read has its digits read by HexDigit.
 */
#include "net/http/percent.hpp"

namespace kestle::net::http {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// High nibble first, then low: byte 0xE2 becomes "%E2", and a space (0x20) becomes "%20".
void appendEscape(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 15];
}

// Bytes of a decoded path that its standard escaping keeps as they are.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

}  // namespace

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // An escape needs two bytes after the "%": for "ab%4", i=2 and i+2=4 >= 4, so it fails. On
    // false, out keeps what was decoded before the bad escape.
    if (i + 2 >= in.size()) return false;
    const int hi = HexDigit(in[i + 1]);
    const int lo = HexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2*16+15 = 47, a "/".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ValidEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || HexDigit(text[i + 1]) < 0 || HexDigit(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (unsigned char c : path) {
    if (keptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscape(out, c);
    }
  }
  return out;
}

bool IsValidEscapedPath(std::string_view raw) {
  if (raw.empty()) return false;
  for (unsigned char c : raw) {
    // The bytes listed here are accepted besides those keptInPath keeps, and "%" passes without
    // its digits being checked; any other byte, such as a space or one above 0x7F, fails.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%': break;
      default:
        if (!keptInPath(c)) return false;
    }
  }
  return true;
}

std::string EscapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      appendEscape(out, u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string UpperCaseEscapes(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    // A "%" not followed by two hexadecimal digits is left as it is, and the scan goes on at the
    // next byte.
    if (out[i] != '%' || HexDigit(out[i + 1]) < 0 || HexDigit(out[i + 2]) < 0) continue;
    out[i + 1] = kHexDigits[HexDigit(out[i + 1])];
    out[i + 2] = kHexDigits[HexDigit(out[i + 2])];
    i += 2;
  }
  return out;
}

}  // namespace kestle::net::http
