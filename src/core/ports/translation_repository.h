#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "core/domain/provider_inference_request.h"
#include "core/domain/translation_result.h"

namespace glossweave {

// The whole text streamed so far (never just the new piece), lent for one report: `text()` stays valid
// until the awaited handler call returns. Reports of one request mostly extend the one before, so the
// back-end also says how many leading bytes are unchanged since its previous report of the same request
// (0 for the first report or after a rewrite); a receiver that holds that previous report copies only
// the new tail, which keeps a long stream linear instead of quadratic.
class StreamedText {
 public:
  StreamedText(std::string_view text, std::size_t unchangedPrefix = 0)
      : text_(text), unchangedPrefix_(std::min(unchangedPrefix, text.size())) {}
  StreamedText(const std::string& text, std::size_t unchangedPrefix = 0)
      : StreamedText(std::string_view(text), unchangedPrefix) {}
  StreamedText(const char* text) : StreamedText(std::string_view(text)) {}

  std::string_view text() const { return text_; }
  std::size_t unchangedPrefix() const { return unchangedPrefix_; }
  // A copy of the whole text, for receivers that keep it.
  operator std::string() const { return std::string(text_); }

 private:
  std::string_view text_;
  std::size_t unchangedPrefix_;
};

// Receives every report. The back-end awaits each call before it goes on, so calls arrive in order and
// never overlap. It may be called on any thread; a receiver that touches main-thread state hops there
// itself.
using TranslationTextHandler = std::function<Task<void>(StreamedText text)>;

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
