#pragma once

#include <string>
#include <string_view>

namespace kestle {

/// Renders a text in double quotes the way the console and error texts show
/// quoted values: `"`, `\` and non-printable bytes or characters are escaped
/// (\n, \t, \x00, \u00a0 ...), invalid UTF-8 bytes become \xNN.
std::string Quote(std::string_view text);

/// Removes leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view text);

}  // namespace kestle
