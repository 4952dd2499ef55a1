#pragma once

#include <string>

#include "common/error.hpp"

namespace kestle::tls {

/// The text of an errno value in lower case ("no such file or directory"),
/// as error texts read when they are wrapped under a prefix.
std::string OsErrorText(int err);

/// The whole content of a file. Errors: "open <path>: <reason>" or
/// "read <path>: <reason>" (a directory gives "read <path>: is a directory").
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace kestle::tls
