#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace glossweave {

// The dominant language of a text as the identifier sees it.
struct DominantLanguage {
  // A code in the forms the supported-language manifest uses ("ko", "ja", "zh-Hans", "he").
  std::string code;
  // The identifier's probability for that language, 0 to 1; absent when the identifier offers none.
  std::optional<double> probability;
};

// Tells the language of a text. Implementations are stateless and callable from any thread.
class LanguageIdentifying {
 public:
  virtual ~LanguageIdentifying() = default;
  // The dominant language of `text`, or nothing when no language can be told.
  virtual std::optional<DominantLanguage> dominantLanguage(std::string_view text) const = 0;
};

// Identification by CLD2, asked for a best-effort answer so that a selection of a word or two still gets a
// language. The probability is the share of the text CLD2 attributes to the language; an answer CLD2
// itself calls unreliable carries none. Text that is not valid UTF-8 has no language.
class Cld2LanguageIdentifier final : public LanguageIdentifying {
 public:
  std::optional<DominantLanguage> dominantLanguage(std::string_view text) const override;

  // CLD2's code in the manifest's form: "zh" -> "zh-Hans", "iw" -> "he", "no" -> "nb", "tl" -> "fil".
  static std::string manifestCode(std::string_view cld2Code);
};

// The identifier the application uses.
const LanguageIdentifying& defaultLanguageIdentifier();

// The English name of the language of `code` ("ja" -> "Japanese"), or nothing when none is known.
std::optional<std::string> englishLanguageName(std::string_view code);

}  // namespace glossweave
