#pragma once

namespace kestle {
/// The commit of the sources this program was built from ("dev" outside a checkout).
extern const char* const kVersion;
}  // namespace kestle
