#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/domain/localized_error.h"

namespace glossweave {

// The errors of a translation that the user is shown. Compared by case.
class TranslationError : public LocalizedError {
 public:
  enum class Code {
    noModels,
    invalidCatalog,
    preferredModelUnavailable,
    unsupportedReasoningEffort,
    emptySource,
    sourceTooLong,
    instructionTooLong,
    contextTooLong,
    missingTranslation,
    invalidStream,
    interrupted,
    incomplete,
    emptyResult,
    refused,
    network,
  };

  explicit TranslationError(Code code) : code_(code) {}

  Code code() const { return code_; }

  // "translation.<case>" in table "Errors".
  std::string localizedDescription() const override;
  // The description key.
  const char* what() const noexcept override;

  // The text every user-visible error goes through: the error's localised description when it has one,
  // else the text of "translation.network" (so a cancellation or a platform error shows the network text).
  static std::string userMessage(const std::exception& error);
  static std::string userMessage(const std::exception_ptr& error);

  friend bool operator==(const TranslationError& a, const TranslationError& b) { return a.code_ == b.code_; }
  friend bool operator==(const TranslationError& a, Code b) { return a.code_ == b; }

 private:
  Code code_;
};

}  // namespace glossweave

template <>
struct std::hash<glossweave::TranslationError> {
  std::size_t operator()(const glossweave::TranslationError& error) const noexcept {
    return std::hash<glossweave::TranslationError::Code>{}(error.code());
  }
};
