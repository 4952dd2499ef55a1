#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kestle {

/// Decodes the UTF-8 sequence at the front of `s`: its code point and its
/// length in bytes, or length 0 when the bytes there are no valid UTF-8
/// (also overlong forms, surrogates and values beyond U+10FFFF) or `s` is empty.
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view s);

/// Renders a text in double quotes the way the console and error texts show
/// quoted values: `"`, `\` and non-printable bytes or characters are escaped
/// (\n, \t, \x00, \u00a0 ...), invalid UTF-8 bytes become \xNN.
std::string Quote(std::string_view text);

/// Removes leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace kestle
