#pragma once

#include "common/error.hpp"
#include "config/settings.hpp"
#include "model/model.hpp"

namespace kestle::config {

/// Checks a provider message against the settings: a message carrying an
/// error is refused in every mode; static-only mode accepts only the routes
/// file, and only without TCP routes or passthrough domains.
Result<void> ValidateMessage(const Config& cfg, const model::Message& message);

}  // namespace kestle::config
