#pragma once

#include <optional>
#include <string>

namespace glossweave {

// The analysis of a selected text (made by TranslationPolicy::analyzeSource).
struct TranslationSourceAnalysis {
  // The analysed text exactly as it was given (not trimmed).
  std::string text;
  // The name of the language the text is written in, into which a reply is translated; absent when the
  // language could not be told with enough confidence.
  std::optional<std::string> replyLanguage;
  // The name of the language the text is translated into unless the user picks another.
  std::string defaultTarget;

  friend bool operator==(const TranslationSourceAnalysis&, const TranslationSourceAnalysis&) = default;
};

}  // namespace glossweave
