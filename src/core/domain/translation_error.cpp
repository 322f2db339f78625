/*
 * Maps each translation error code to a localisation key, and turns caught exceptions into user
 * text through their own description or the network text.
 */
#include "core/domain/translation_error.h"

#include <array>

#include "base/exception_as.h"
#include "localization/l10n.h"

namespace glossweave {

namespace {
// Indexed by the numeric value of Code, so the entries must stand in enumerator order: emptySource
// is 4 and picks the fifth key.
constexpr std::array<const char*, 15> kKeys = {
    "translation.noModels",
    "translation.invalidCatalog",
    "translation.preferredModelUnavailable",
    "translation.unsupportedReasoningEffort",
    "translation.emptySource",
    "translation.sourceTooLong",
    "translation.instructionTooLong",
    "translation.contextTooLong",
    "translation.missingTranslation",
    "translation.invalidStream",
    "translation.interrupted",
    "translation.incomplete",
    "translation.emptyResult",
    "translation.refused",
    "translation.network",
};
// Relies on network being the last enumerator (14 + 1 = 15). A code inserted before it without a
// key stops the build, but two swapped keys do not.
static_assert(kKeys.size() == static_cast<std::size_t>(TranslationError::Code::network) + 1);

std::string networkMessage() {
  return TranslationError(TranslationError::Code::network).localizedDescription();
}
}  // namespace

std::string TranslationError::localizedDescription() const {
  return L10n::string(what(), "Errors");
}

const char* TranslationError::what() const noexcept {
  return kKeys[static_cast<std::size_t>(code_)];
}

std::string TranslationError::userMessage(const std::exception& error) {
  if (const auto* localized = dynamic_cast<const LocalizedError*>(&error)) {
    return localized->localizedDescription();
  }
  return networkMessage();
}

std::string TranslationError::userMessage(const std::exception_ptr& error) {
  // Anything not derived from std::exception has no description to read, so it gets the network
  // text.
  const auto* exception = exceptionAs<std::exception>(error);
  return exception ? userMessage(*exception) : networkMessage();
}

}  // namespace glossweave
