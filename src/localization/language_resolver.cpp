/*
 * Turns the manifest into a checked language list, and language tags into a code with a locale.
 * Building runs from the bundle folder through JSON decoding to the constructor, which enforces
 * the manifest's rules whichever way the list arrived. Resolving gathers candidate tags, takes the
 * first one that matches and builds the locale from that same tag, so a region the user asked for
 * survives even though the code drops it.
 */
#include "localization/language_resolver.h"

#include "base/file_reading.h"
#include "base/unicode.h"
#include "localization/localization_resources.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <sstream>

namespace glossweave {

namespace {

// System identifiers may read "en_US"; with hyphens they can be split into pieces and read as
// language tags.
std::string replaceUnderscores(std::string_view text) {
  std::string result(text);
  std::ranges::replace(result, '_', '-');
  return result;
}

// Compares by Unicode case folding, so the result does not depend on the process locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto left = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  auto right = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  return left.caseCompare(right, U_FOLD_CASE_DEFAULT) == 0;
}

// A locale from an identifier such as "en-US", "zh-Hans-HK" or "no-NO"; identifiers that are no
// well-formed language tag still get the platform's best reading of them.
icu::Locale makeLocale(const std::string& identifier) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(identifier, status);
  if (U_SUCCESS(status) && !locale.isBogus()) return locale;
  return icu::Locale(identifier.c_str());
}

}  // namespace

LanguageResolver::LanguageResolver(std::vector<SupportedLanguage> languages)
    : supported_(std::move(languages)) {
  // The parameter has been moved from by now, so the checks read the member.
  if (supported_.empty()) throw LanguageManifestError("the manifest lists no languages");
  // Inserting an id that is already in the set reports false, which reveals the duplicate. This
  // loop runs before the check for empty fields, so two entries with empty ids are reported as a
  // duplicate, and a single one by the loop below.
  for (const auto& language : supported_) {
    if (!codes_.insert(language.id).second) {
      throw LanguageManifestError("the manifest lists the language \"" + language.id + "\" twice");
    }
  }
  for (const auto& language : supported_) {
    if (language.id.empty() || language.nativeName.empty()) {
      throw LanguageManifestError("a manifest entry has an empty \"id\" or \"nativeName\"");
    }
  }
}

LanguageResolver LanguageResolver::fromManifest(std::string_view json) {
  nlohmann::json version;
  std::vector<SupportedLanguage> languages;
  try {
    // A syntax error, a missing key or a value of the wrong type raises a library exception, which
    // the handler rewraps. The LanguageManifestErrors thrown in this block are not of that type
    // and pass through with their own messages.
    auto manifest = nlohmann::json::parse(json);
    version = manifest.at("version");
    if (!version.is_number()) throw LanguageManifestError("\"version\" is not a number");
    const auto& list = manifest.at("languages");
    if (!list.is_array()) throw LanguageManifestError("\"languages\" is not a list");
    languages = list.get<std::vector<SupportedLanguage>>();
  } catch (const nlohmann::json::exception& error) {
    throw LanguageManifestError(std::string("the manifest is not valid: ") + error.what());
  }
  // JSON numbers compare by value, so 1.0 is accepted as well as 1.
  if (version != 1) throw LanguageManifestError("the manifest's version is " + version.dump() + ", not 1");
  return LanguageResolver(std::move(languages));
}

LanguageResolver LanguageResolver::fromBundle(const std::filesystem::path& bundle) {
  auto path = bundle / kManifestFileName;
  std::optional<std::string> contents = readFileContents(path);
  if (!contents) throw LanguageManifestError("cannot read " + path.string());
  return fromManifest(*contents);
}

const LanguageResolver& LanguageResolver::shared() {
  // Never destroyed: other threads may still look texts up while the process exits.
  static const LanguageResolver* resolver = [] {
    const auto& bundle = LocalizationResources::defaultBundle();
    // Nothing may escape here: the handler ends the process, so the initializer either yields a
    // resolver or does not return.
    try {
      return new LanguageResolver(fromBundle(bundle));
    } catch (const std::exception& error) {
      LocalizationResources::stopWithBrokenBundle(bundle, error.what());
    }
  }();
  return *resolver;
}

LanguageSnapshot LanguageResolver::snapshot(std::optional<std::string_view> language,
                                            std::span<const std::string> preferredLanguages) const {
  std::vector<std::string> candidates;
  if (language) {
    auto chosen = unicode::trimWhitespaceAndNewlines(*language);
    if (!chosen.empty() && !equalsIgnoringCase(chosen, "system")) candidates.emplace_back(chosen);
  }
  // The list is still empty only when no explicit choice was made. An explicit one is thus the
  // sole candidate, and the loop below cannot reach the preferred languages.
  if (candidates.empty()) candidates.assign(preferredLanguages.begin(), preferredLanguages.end());

  for (const auto& candidate : candidates) {
    auto code = match(candidate);
    if (!code) continue;
    auto identifier = replaceUnderscores(candidate);
    // A bare language takes its locale from the matched code, so "no" gives an "nb" locale and
    // "zh" a "zh-Hans" one. A tag with more pieces keeps them: "en_GB" gives the code "en" and an
    // en-GB locale.
    if (identifier.find('-') == std::string::npos) identifier = *code;
    return LanguageSnapshot{*code, makeLocale(identifier)};
  }
  return LanguageSnapshot{"en", icu::Locale("en")};
}

// Splits the tag at hyphens into lower-cased pieces and decides by the first one, looking at the
// others only for Chinese and Portuguese. The codes for those two are returned without consulting
// the manifest's ids.
std::optional<std::string> LanguageResolver::match(std::string_view candidate) const {
  std::vector<std::string> pieces;
  std::string normalized = replaceUnderscores(candidate);
  std::size_t start = 0;
  // Empty pieces are skipped, so a doubled or trailing separator does no harm. At the last piece
  // end becomes the size and start moves one past it, which ends the loop.
  while (start <= normalized.size()) {
    auto end = normalized.find('-', start);
    if (end == std::string::npos) end = normalized.size();
    if (end > start)
      pieces.push_back(unicode::toLower(std::string_view(normalized).substr(start, end - start)));
    start = end + 1;
  }
  if (pieces.empty()) return std::nullopt;

  // Old codes that systems still report, each replaced by its current one.
  std::string language = pieces.front();
  if (language == "no") language = "nb";
  if (language == "iw") language = "he";
  if (language == "in") language = "id";
  if (language == "tl") language = "fil";

  auto has = [&](std::string_view piece) { return std::ranges::find(pieces, piece) != pieces.end(); };
  // A script outranks a region: "zh-Hans-HK" stays simplified, while "zh-HK" without a script is
  // traditional. With neither, simplified is chosen.
  if (language == "zh") {
    if (has("hant")) return "zh-Hant";
    if (has("hans")) return "zh-Hans";
    if (has("tw") || has("hk") || has("mo")) return "zh-Hant";
    return "zh-Hans";
  }
  if (language == "pt") return has("br") ? "pt-BR" : "pt-PT";
  // Only the language piece is looked up, so "fr-CA" gives "fr" if the manifest lists it.
  if (codes_.contains(language)) return language;
  return std::nullopt;
}

}  // namespace glossweave
