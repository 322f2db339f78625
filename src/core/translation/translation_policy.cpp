/*
 * Validates source text and whole requests against byte limits, and turns a detected language into
 * two separate choices: the default target of the translation and the language of a reply. The
 * shorter analyzeSource() overloads only fill in the default identifier and the supported
 * languages before calling the full one. Failures leave as TranslationError, with cheap size
 * checks ahead of scans of the text.
 */
#include "core/translation/translation_policy.h"

#include <algorithm>

#include "base/unicode.h"
#include "core/domain/reasoning_option.h"
#include "core/domain/translation_error.h"
#include "localization/l10n.h"

namespace glossweave {

namespace {

constexpr std::string_view kKoreanCode = "ko";
constexpr std::string_view kEnglishName = "English";
constexpr std::string_view kKoreanName = "한국어";

[[noreturn]] void fail(TranslationError::Code code) {
  throw TranslationError(code);
}

bool hasReasoningOption(const ModelDescriptor& model, std::string_view id) {
  return std::any_of(model.reasoningOptions.begin(), model.reasoningOptions.end(),
                     [&](const ReasoningOption& option) { return option.id == id; });
}

}  // namespace

void TranslationPolicy::validateSource(std::string_view text) {
  if (text.size() > kMaximumSourceBytes) fail(TranslationError::Code::sourceTooLong);
  // Bytes that are not UTF-8 hold no text to translate (and could not be sent as JSON).
  if (!unicode::isValidUtf8(text) || unicode::isBlank(text)) fail(TranslationError::Code::emptySource);
}

TranslationSourceAnalysis TranslationPolicy::analyzeSource(std::string_view text) {
  return analyzeSource(text, defaultLanguageIdentifier());
}

TranslationSourceAnalysis TranslationPolicy::analyzeSource(std::string_view text,
                                                           const LanguageIdentifying& identifier) {
  const auto& languages = L10n::supportedLanguages();
  return analyzeSource(text, identifier, languages);
}

TranslationSourceAnalysis TranslationPolicy::analyzeSource(
    std::string_view text, const LanguageIdentifying& identifier,
    std::span<const SupportedLanguage> supportedLanguages) {
  validateSource(text);
  // Starts from the answer for an undetected language: no reply language and Korean as the target.
  TranslationSourceAnalysis analysis{std::string(text), std::nullopt, std::string(kKoreanName)};
  auto dominant = identifier.dominantLanguage(text);
  if (!dominant) return analysis;

  // A missing probability counts as too low. The bound is inclusive: 0.65 sets a reply language,
  // 0.64 leaves it empty.
  if (dominant->probability && *dominant->probability >= kMinimumLanguageProbability) {
    auto entry =
        std::find_if(supportedLanguages.begin(), supportedLanguages.end(),
                     [&](const SupportedLanguage& language) { return language.id == dominant->code; });
    if (entry != supportedLanguages.end()) {
      analysis.replyLanguage = entry->nativeName;
    } else {
      // This can also yield nothing, so a confident detection does not guarantee a reply language.
      analysis.replyLanguage = englishLanguageName(dominant->code);
    }
  }
  // Korean text goes to English whatever the confidence; everything else to Korean.
  if (dominant->code == kKoreanCode) analysis.defaultTarget = std::string(kEnglishName);
  return analysis;
}

void TranslationPolicy::validate(const ProviderInferenceRequest& request) {
  validateSource(request.source);
  if (request.refinement && request.refinement->size() > kMaximumInstructionBytes) {
    fail(TranslationError::Code::instructionTooLong);
  }
  // Each part may be within its own limit while the sum is not: a source of 200000 bytes and a
  // refinement of 20000 leave 280000 for the history, and one byte more fails.
  std::size_t contextBytes = request.source.size() + (request.refinement ? request.refinement->size() : 0);
  for (const auto& turn : request.history) {
    contextBytes += turn.result.size() + (turn.instruction ? turn.instruction->size() : 0);
  }
  if (contextBytes > kMaximumContextBytes) fail(TranslationError::Code::contextTooLong);
  if (request.reasoningOptionID != ReasoningOption::kAutomaticID &&
      !hasReasoningOption(request.model, request.reasoningOptionID)) {
    fail(TranslationError::Code::unsupportedReasoningEffort);
  }
}

}  // namespace glossweave
