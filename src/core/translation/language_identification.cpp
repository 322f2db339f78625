#include "core/translation/language_identification.h"

// The CLD2 header uses FILE without including its declaration.
#include <cstdio>
// clang-format off
#include <cld2/public/compact_lang_det.h>
// clang-format on
#include <cld2/public/encodings.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <climits>

#include "base/unicode.h"

namespace glossweave {

std::string Cld2LanguageIdentifier::manifestCode(std::string_view cld2Code) {
  if (cld2Code == "zh") return "zh-Hans";
  if (cld2Code == "iw") return "he";
  if (cld2Code == "no") return "nb";
  if (cld2Code == "tl") return "fil";
  return std::string(cld2Code);
}

std::optional<DominantLanguage> Cld2LanguageIdentifier::dominantLanguage(std::string_view text) const {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX) || !unicode::isValidUtf8(text)) {
    return std::nullopt;
  }
  CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  CLD2::Language languages[3];
  int percents[3];
  double scores[3];
  int textBytes = 0;
  bool isReliable = false;
  int validPrefixBytes = 0;
  // Selections are often a word or two. Without the best-effort flag CLD2 names no language for them at
  // all (not even for Hangul or Cyrillic), so a short Korean selection would default to Korean.
  CLD2::Language language = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      text.data(), static_cast<int>(text.size()), /*is_plain_text=*/true, &hints, CLD2::kCLDFlagBestEffort,
      languages, percents, scores, /*resultchunkvector=*/nullptr, &textBytes, &isReliable, &validPrefixBytes);
  if (language == CLD2::UNKNOWN_LANGUAGE || language == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;

  DominantLanguage result{manifestCode(CLD2::LanguageCode(language)), std::nullopt};
  if (isReliable) {
    for (int i = 0; i < 3; ++i) {
      if (languages[i] == language) {
        result.probability = percents[i] / 100.0;
        break;
      }
    }
  }
  return result;
}

const LanguageIdentifying& defaultLanguageIdentifier() {
  static const Cld2LanguageIdentifier identifier;
  return identifier;
}

std::optional<std::string> englishLanguageName(std::string_view code) {
  if (code.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(std::string(code), status);
  if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
  icu::UnicodeString name;
  locale.getDisplayLanguage(icu::Locale::getEnglish(), name);
  std::string utf8;
  name.toUTF8String(utf8);
  // ICU answers with the code itself when it knows no name.
  if (utf8.empty() || utf8 == locale.getLanguage()) return std::nullopt;
  return utf8;
}

}  // namespace glossweave
