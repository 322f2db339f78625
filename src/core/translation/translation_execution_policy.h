#pragma once

#include <optional>

#include "core/domain/provider_failure.h"
#include "core/domain/translation_selection.h"

namespace glossweave {

// Whether a connection's selection can run a translation at all.
struct TranslationExecutionPolicy {
  // Throws ProviderFailure modelUnavailable (the model takes no text or has no identifier), then
  // invalidConfiguration (an unknown reasoning option, or a model not free without funding under the
  // free-only policy). The failures carry no retry time, request id or status and the limit scope unknown.
  static void validate(const TranslationSelection& selection);
  // The failure `validate` would throw, or nothing when the selection can run.
  static std::optional<ProviderFailure> failure(const TranslationSelection& selection);
};

}  // namespace glossweave
