#pragma once

#include <functional>
#include <string>

#include "base/task.h"
#include "core/domain/provider_inference_request.h"
#include "core/domain/translation_result.h"

namespace glossweave {

// Receives the whole text streamed so far (never just the new piece). The back-end awaits each call
// before it goes on, so calls arrive in order and never overlap. It may be called on any thread; a
// receiver that touches main-thread state hops there itself.
using TranslationTextHandler = std::function<Task<void>(std::string text)>;

// Streams one translation from a back-end.
class TranslationRepository {
 public:
  virtual ~TranslationRepository() = default;

  // Reports progress through `onText` and returns the final result, whose text is the whole answer.
  // Throws ProviderFailure or TranslationError, passes a credential operation's own errors on unchanged,
  // and ends with the cancellation error when the calling task is cancelled. Safe to call concurrently:
  // implementations keep no per-call state in the object.
  virtual Task<TranslationResult> translate(ProviderInferenceRequest request,
                                            TranslationTextHandler onText) = 0;
};

}  // namespace glossweave
