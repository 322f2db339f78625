#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/domain/provider_inference_request.h"
#include "core/translation/language_identification.h"
#include "core/translation/translation_source_analysis.h"
#include "localization/supported_language.h"

namespace glossweave {

// Whether a text may be translated, and what language it is in. Every length is counted in bytes of UTF-8;
// a limit is broken only by a count strictly greater than it. Stateless; callable from any thread.
struct TranslationPolicy {
  static constexpr std::size_t kMaximumSourceBytes = 200000;
  static constexpr std::size_t kMaximumInstructionBytes = 20000;
  // The source, every turn's instruction and result, and the pending refinement together.
  static constexpr std::size_t kMaximumContextBytes = 500000;
  // The least probability at which the dominant language is taken as the language of a reply.
  static constexpr double kMinimumLanguageProbability = 0.65;

  // Throws TranslationError sourceTooLong, then emptySource (a text that is not valid UTF-8, or blank
  // after trimming white space and line breaks).
  static void validateSource(std::string_view text);

  // Checks the source as `validateSource` does (no detection for a rejected text), then detects its
  // language: the reply language is the manifest's native name for it (else its English name) when the
  // identifier is confident enough; the default target is "English" for Korean text, else "한국어".
  static TranslationSourceAnalysis analyzeSource(std::string_view text);
  static TranslationSourceAnalysis analyzeSource(std::string_view text,
                                                 const LanguageIdentifying& identifier);
  static TranslationSourceAnalysis analyzeSource(std::string_view text, const LanguageIdentifying& identifier,
                                                 std::span<const SupportedLanguage> supportedLanguages);

  // Throws TranslationError sourceTooLong, emptySource, instructionTooLong, contextTooLong or
  // unsupportedReasoningEffort, checked in that order.
  static void validate(const ProviderInferenceRequest& request);
};

}  // namespace glossweave
