/*
 * Decides whether a provider message may be applied; the carried error is checked first, so such a
 * message fails in any mode, wrapped with the provider's name.
 */
#include "config/message_check.hpp"

#include <fmt/format.h>

namespace kestle::config {

Result<void> ValidateMessage(const Config& cfg, const model::Message& message) {
  if (message.Err) return Fail(message.Err->Wrap(fmt::format("provider {} update", message.ProviderName)));
  if (!cfg.StaticOnly) return {};
  if (message.ProviderName == "file") {
    if (!message.TcpRoutes.empty() || !message.Passthrough.empty()) {
      return Fail("--static-only forbids TCP routes and SNI passthrough; remove tcp and passthrough entries");
    }
    return {};
  }
  return Fail("--static-only accepts only the file provider");
}

}  // namespace kestle::config
