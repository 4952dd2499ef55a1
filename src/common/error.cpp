/*
 * Builds the wrapped text in one buffer sized for the prefix, the ": " separator and the message.
 */
#include "common/error.hpp"

namespace kestle {

Error Error::Wrap(std::string_view prefix) const {
  std::string text;
  text.reserve(prefix.size() + 2 + message_.size());
  text.append(prefix).append(": ").append(message_);
  return Error(std::move(text));
}

}  // namespace kestle
