#pragma once

#include <string>
#include <string_view>

/// Percent-encoding of request paths and redirect targets, in one place for
/// both protocols and both sides. Escapes are written in upper case ("%E2").
namespace kestle::net::http {

/// The value of a hexadecimal digit, or -1 when `c` is none.
int HexDigit(char c);

/// Decodes percent-escapes into `out`; false when an escape is malformed
/// ("%" not followed by two hexadecimal digits).
bool PercentDecode(std::string_view in, std::string& out);

/// True when every "%" in `text` starts a well-formed escape.
bool ValidEscapes(std::string_view text);

/// The standard escaping of a decoded path: letters, digits, "-_.~" and
/// "$&+,/:;=@" stay as they are, every other byte becomes "%XX".
std::string EscapePath(std::string_view path);

/// True when a path as a client escaped it can be sent on as it is: not empty,
/// and holding only bytes that `EscapePath` keeps, sub-delimiters, "[", "]"
/// and escapes.
bool IsValidEscapedPath(std::string_view raw);

/// `text` with every byte outside ASCII written as "%XX".
std::string EscapeNonAscii(std::string_view text);

/// `text` with the hexadecimal digits of its escapes in upper case, the
/// standard form ("%e2%82%ac" becomes "%E2%82%AC"); what the escapes mean is
/// unchanged.
std::string UpperCaseEscapes(std::string_view text);

}  // namespace kestle::net::http
