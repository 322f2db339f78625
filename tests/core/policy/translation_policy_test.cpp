/*
 * Pins down the translation policy: the size, encoding and content checks on a source and a whole
 * request, the order in which those checks answer, and the choice of reply language and default
 * target. The checks throw, so a helper turns the error code into a value to compare. Source
 * analysis is tested first with a scripted identifier, which isolates the policy's own rules, and
 * then with the CLD2 identifier on real text. A fixed manifest supplies the expected language
 * names in most analysis tests, so they do not depend on the shipped list.
 */
#include "core/translation/translation_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/domain/translation_error.h"
#include "localization/l10n.h"

namespace glossweave {
namespace {

using Code = TranslationError::Code;

// Runs `check` and returns the code of the TranslationError it throws, or nothing when it passes.
template <class F>
std::optional<Code> errorOf(F&& check) {
  // Catches TranslationError alone: another exception leaves the helper and fails the test instead
  // of being read as a pass.
  try {
    check();
  } catch (const TranslationError& error) {
    return error.code();
  }
  return std::nullopt;
}

// Without arguments the model lists no reasoning options, which leaves "automatic" as the one
// choice a request can make.
ModelDescriptor model(std::vector<ReasoningOption> options = {}) {
  return ModelDescriptor{.reference = {ProviderID{"openrouter"}, "vendor/model"},
                         .name = "Model",
                         .reasoningOptions = std::move(options),
                         .defaultReasoningOptionID = "automatic",
                         .charge = ModelCharge::credits,
                         .supportsText = true};
}

// A request that passes every check as long as its source does; tests then spoil one part at a
// time.
ProviderInferenceRequest request(std::string source) {
  return ProviderInferenceRequest{.source = std::move(source),
                                  .targetLanguage = "English",
                                  .model = model(),
                                  .reasoningOptionID = "automatic"};
}

TEST(TranslationPolicySourceTest, LimitIsInBytesAndInclusive) {
  // Both sides of the limit: exactly 200000 bytes pass and one byte more is refused.
  EXPECT_EQ(errorOf([] { TranslationPolicy::validateSource(std::string(200000, 'a')); }), std::nullopt);
  EXPECT_EQ(errorOf([] { TranslationPolicy::validateSource(std::string(200001, 'a')); }),
            Code::sourceTooLong);
  // 70000 Hangul syllables are 210000 bytes.
  std::string hangul;
  // Each syllable takes three bytes in UTF-8. Counted as characters, 70000 would be far below the
  // limit, so the refusal shows that bytes are counted.
  for (int i = 0; i < 70000; ++i) hangul += "한";
  EXPECT_EQ(errorOf([&] { TranslationPolicy::validateSource(hangul); }), Code::sourceTooLong);
}

TEST(TranslationPolicySourceTest, BlankTextsAreEmptyButLengthIsCheckedFirst) {
  // The last entry holds a no-break space, a line separator and an ideographic space, so blankness
  // has to cover Unicode white space and not only the ASCII kind.
  for (const char* blank : {"", " ", " \t\r\n ", "\u00a0\u2028\u3000"}) {
    EXPECT_EQ(errorOf([&] { TranslationPolicy::validateSource(blank); }), Code::emptySource) << blank;
  }
  // This text is both blank and one byte too long; the code shows which check answers first.
  EXPECT_EQ(errorOf([] { TranslationPolicy::validateSource(std::string(200001, ' ')); }),
            Code::sourceTooLong);
  EXPECT_EQ(errorOf([] { TranslationPolicy::validateSource("  x  "); }), std::nullopt);
}

TEST(TranslationPolicySourceTest, TextThatIsNotUtf8IsRefusedAsEmpty) {
  // Bytes that are not UTF-8 would make a request body that does not parse.
  const std::string broken[] = {
      "\xff",                   // never a UTF-8 byte
      "Hallo \xc3",             // cut inside a character
      "caf\xc3\xa9 \xe9t\xe9",  // Latin-1 after UTF-8
      "\xc0\xaf",               // over-long form of "/"
      "\xed\xa0\x80 text",      // an encoded surrogate
  };
  for (const std::string& text : broken) {
    // Names the failing entry with its bytes escaped, since the raw text could not be printed as
    // valid UTF-8.
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(errorOf([&] { TranslationPolicy::validateSource(text); }), Code::emptySource);
    // The check of a full request must refuse the same source with the same code as the check of
    // the source alone.
    EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(request(text)); }), Code::emptySource);
  }
  // The length is still checked first.
  EXPECT_EQ(errorOf([] { TranslationPolicy::validateSource(std::string(200001, '\xff')); }),
            Code::sourceTooLong);
  // Well-formed sequences of two and four bytes pass, so the encoding check does not simply refuse
  // bytes above ASCII.
  EXPECT_EQ(errorOf([] { TranslationPolicy::validateSource("caf\xc3\xa9 \xf0\x9f\x99\x82"); }), std::nullopt);
}

TEST(TranslationPolicyRequestTest, InstructionLimit) {
  // The request is otherwise valid and tiny, so the size of the refinement alone decides the
  // outcome.
  auto withRefinement = [](std::size_t bytes) {
    auto r = request("Hallo");
    r.refinement = std::string(bytes, 'i');
    return r;
  };
  EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(withRefinement(20000)); }), std::nullopt);
  EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(withRefinement(20001)); }), Code::instructionTooLong);
  // A refinement that is present but empty is allowed here; only the upper bound of 20000 bytes
  // applies to it.
  EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(withRefinement(0)); }), std::nullopt);
}

TEST(TranslationPolicyRequestTest, ContextCountsSourceTurnsAndRefinement) {
  // 200000 bytes of source and 300000 bytes of history reach the limit exactly.
  auto base = request(std::string(200000, 's'));
  // The history adds up to 150000 for the first result, 4 for "more" and 149996 for the second
  // result, which is 300000. With the source that makes 500000 bytes, and the absent first
  // instruction counts as nothing.
  base.history = {{std::nullopt, std::string(150000, 'r')}, {"more", std::string(150000 - 4, 'r')}};
  EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(base); }), std::nullopt);

  struct Case {
    const char* what;
    void (*grow)(ProviderInferenceRequest&);
  };
  const Case cases[] = {
      {"history result", [](ProviderInferenceRequest& r) { r.history[0].result += "x"; }},
      {"history instruction", [](ProviderInferenceRequest& r) { *r.history[1].instruction += "x"; }},
      {"new instruction on a first turn",
       [](ProviderInferenceRequest& r) { r.history[0].instruction = "x"; }},
      {"refinement", [](ProviderInferenceRequest& r) { r.refinement = "x"; }},
  };
  for (const auto& c : cases) {
    // Grows a fresh copy by one byte, to 500001. Because the base passes, each refusal proves that
    // the part named by the row is counted.
    auto grown = base;
    c.grow(grown);
    EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(grown); }), Code::contextTooLong) << c.what;
  }
}

TEST(TranslationPolicyRequestTest, ChecksRunInOrder) {
  // Starts with three faults and removes the reported one at each step, so the next check in line
  // becomes visible: source length, blank source, instruction length, then the reasoning option.
  auto r = request(std::string(200001, 'a'));
  r.refinement = std::string(20001, 'i');
  r.reasoningOptionID = "high";
  EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(r); }), Code::sourceTooLong);
  r.source = "  ";
  EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(r); }), Code::emptySource);
  r.source = "Hallo";
  EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(r); }), Code::instructionTooLong);
  r.refinement = "kürzer";
  EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(r); }), Code::unsupportedReasoningEffort);
}

TEST(TranslationPolicyRequestTest, ReasoningOptionMustBeAutomaticOrOneOfTheModels) {
  auto r = request("Hallo");
  // This model lists no options at all, yet "automatic" passes, so it does not have to appear in
  // the model's list.
  r.reasoningOptionID = "automatic";
  EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(r); }), std::nullopt);
  r.model = model({{"low", "Low"}, {"medium", "Medium"}});
  r.reasoningOptionID = "medium";
  EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(r); }), std::nullopt);
  r.reasoningOptionID = "high";
  EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(r); }), Code::unsupportedReasoningEffort);
  // Option ids compare by exact case: "medium" is listed and passes, "Medium" is refused.
  r.reasoningOptionID = "Medium";
  EXPECT_EQ(errorOf([&] { TranslationPolicy::validate(r); }), Code::unsupportedReasoningEffort);
}

// --- Source analysis with a scripted identifier ------------------------------------------------------------

class ScriptedIdentifier final : public LanguageIdentifying {
 public:
  std::optional<DominantLanguage> answer;
  // Mutable because the interface method is const; the count lets a test prove that no
  // identification took place.
  mutable int calls = 0;
  // Ignores the text and returns the scripted answer, so a test sets any code and probability
  // without needing text that produces them.
  std::optional<DominantLanguage> dominantLanguage(std::string_view) const override {
    ++calls;
    return answer;
  }
};

// Each entry pairs a code with the name that the policy returns. The lists are constants at
// namespace level, so the tables below can keep pointers to them.
const std::vector<SupportedLanguage> kManifest = {{"en", "English"}, {"ko", "한국어"}, {"ja", "日本語"}};
// Leaves Japanese out so that the policy has to fall back to the English name of the language,
// "Japanese".
const std::vector<SupportedLanguage> kManifestWithoutJapanese = {{"en", "English"}, {"ko", "한국어"}};

TEST(TranslationPolicyAnalysisTest, ReplyLanguageNeedsTheThresholdDefaultTargetDoesNot) {
  struct Case {
    const char* what;
    std::optional<DominantLanguage> dominant;
    const std::vector<SupportedLanguage>* manifest;
    std::optional<std::string> replyLanguage;
    std::string defaultTarget;
  };
  // Two independent rules meet in these rows. A reply language needs a probability that reaches
  // the threshold: 0.6 gives none, 0.65 gives a name, and a missing probability gives none. The
  // name comes from the manifest, else from the English names, else there is none, as for "qaa".
  // The default target ignores the probability: Korean goes to English even at 0.3, and everything
  // else, including no language, goes to Korean.
  const Case cases[] = {
      {"Japanese at 0.6", DominantLanguage{"ja", 0.6}, &kManifest, std::nullopt, "한국어"},
      {"Japanese at 0.65", DominantLanguage{"ja", 0.65}, &kManifest, "日本語", "한국어"},
      {"Japanese outside the manifest", DominantLanguage{"ja", 0.9}, &kManifestWithoutJapanese, "Japanese",
       "한국어"},
      {"Japanese without a probability", DominantLanguage{"ja", std::nullopt}, &kManifest, std::nullopt,
       "한국어"},
      {"Korean, confident", DominantLanguage{"ko", 0.99}, &kManifest, "한국어", "English"},
      {"Korean, unsure", DominantLanguage{"ko", 0.3}, &kManifest, std::nullopt, "English"},
      {"English", DominantLanguage{"en", 1.0}, &kManifest, "English", "한국어"},
      {"Simplified Chinese by English name", DominantLanguage{"zh-Hans", 0.8}, &kManifest, "Chinese",
       "한국어"},
      {"a code without a name", DominantLanguage{"qaa", 0.9}, &kManifest, std::nullopt, "한국어"},
      {"no dominant language", std::nullopt, &kManifest, std::nullopt, "한국어"},
  };
  for (const auto& c : cases) {
    ScriptedIdentifier identifier;
    identifier.answer = c.dominant;
    auto analysis = TranslationPolicy::analyzeSource(" Some text\n", identifier, *c.manifest);
    // The text comes back with its outer white space, although blankness is judged without it.
    EXPECT_EQ(analysis.text, " Some text\n") << c.what;
    EXPECT_EQ(analysis.replyLanguage, c.replyLanguage) << c.what;
    EXPECT_EQ(analysis.defaultTarget, c.defaultTarget) << c.what;
  }
}

TEST(TranslationPolicyAnalysisTest, FirstMatchingManifestEntryWinsAndCodesCompareExactly) {
  // The first entry differs only in case and must be skipped, the second is the match, and the
  // third repeats the code to show that a later duplicate does not replace it.
  const std::vector<SupportedLanguage> manifest = {
      {"zh-hans", "lower"}, {"zh-Hans", "简体中文"}, {"zh-Hans", "later"}};
  ScriptedIdentifier identifier;
  identifier.answer = DominantLanguage{"zh-Hans", 0.9};
  EXPECT_EQ(TranslationPolicy::analyzeSource("文字", identifier, manifest).replyLanguage, "简体中文");
}

TEST(TranslationPolicyAnalysisTest, RejectedTextsAreNeverIdentified) {
  ScriptedIdentifier identifier;
  identifier.answer = DominantLanguage{"en", 1.0};
  EXPECT_EQ(errorOf([&] { TranslationPolicy::analyzeSource(" \n", identifier, kManifest); }),
            Code::emptySource);
  EXPECT_EQ(
      errorOf([&] { TranslationPolicy::analyzeSource(std::string(200001, 'a'), identifier, kManifest); }),
      Code::sourceTooLong);
  EXPECT_EQ(errorOf([&] { TranslationPolicy::analyzeSource("Hallo \xc3", identifier, kManifest); }),
            Code::emptySource);
  // Three texts were refused and none reached the identifier, so the source checks run before the
  // language is looked up.
  EXPECT_EQ(identifier.calls, 0);
}

TEST(TranslationPolicyAnalysisTest, UsesTheShippedManifestByDefault) {
  ScriptedIdentifier identifier;
  identifier.answer = DominantLanguage{"ar", 0.9};
  const auto& languages = L10n::supportedLanguages();
  // Looks the entry up instead of repeating its name here, so a changed native name in the
  // manifest does not break the test.
  auto arabic = std::find_if(languages.begin(), languages.end(), [](const auto& l) { return l.id == "ar"; });
  // Guards the dereference below: the end iterator must not be read if the manifest has no Arabic
  // entry.
  ASSERT_NE(arabic, languages.end());
  EXPECT_EQ(TranslationPolicy::analyzeSource("نص", identifier).replyLanguage, arabic->nativeName);
}

// --- CLD2 on real text -------------------------------------------------------------------------------------

TEST(Cld2LanguageIdentifierTest, IdentifiesRealParagraphs) {
  struct Case {
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {"오늘 아침에는 비가 많이 내렸지만 오후가 되자 하늘이 맑게 개었습니다. 우리는 공원에 가서 산책을 하고 "
       "작은 카페에서 따뜻한 차를 마셨습니다. 저녁에는 친구들과 함께 맛있는 음식을 먹으며 이야기를 "
       "나누었습니다.",
       "ko"},
      {"今朝は雨がたくさん降りましたが、午後になると空はすっかり晴れました。私たちは公園を散歩して、小さな喫"
       "茶店で"
       "温かいお茶を飲みました。夜には友達と一緒においしい料理を食べながら、いろいろな話をしました。",
       "ja"},
      {"Heute Morgen hat es stark geregnet, aber am Nachmittag wurde der Himmel wieder klar. Wir sind im "
       "Park "
       "spazieren gegangen und haben in einem kleinen Café einen warmen Tee getrunken. Am Abend haben wir "
       "mit "
       "Freunden gegessen und uns lange unterhalten.",
       "de"},
      {"It rained heavily this morning, but by the afternoon the sky had cleared completely. We took a walk "
       "in "
       "the park and drank a cup of warm tea in a small cafe. In the evening we had dinner with friends and "
       "talked for a long time about our plans for the summer.",
       "en"},
  };
  Cld2LanguageIdentifier identifier;
  for (const auto& c : cases) {
    auto dominant = identifier.dominantLanguage(c.text);
    ASSERT_TRUE(dominant.has_value()) << c.code;
    EXPECT_EQ(dominant->code, c.code);
    ASSERT_TRUE(dominant->probability.has_value()) << c.code;
    // Reaching the threshold matters as much as the code: below it, the analysis would give no
    // reply language for these paragraphs.
    EXPECT_GE(*dominant->probability, TranslationPolicy::kMinimumLanguageProbability) << c.code;
  }
}

TEST(Cld2LanguageIdentifierTest, KoreanParagraphDefaultsToEnglishAndRepliesInKorean) {
  // The whole path with the real identifier: text to code "ko", then to the manifest name as reply
  // language and to English as default target.
  auto analysis = TranslationPolicy::analyzeSource(
      "회의는 다음 주 화요일 오전 열 시에 시작합니다. 자료는 미리 읽어 오시고, 질문이 있으면 언제든지 "
      "연락해 주세요. 참석이 어려우신 분은 금요일까지 알려 주시기 바랍니다.",
      defaultLanguageIdentifier(), kManifest);
  EXPECT_EQ(analysis.defaultTarget, "English");
  EXPECT_EQ(analysis.replyLanguage, "한국어");
}

// A selection is often a single word: it must still be told apart, or short Korean would go to Korean.
TEST(Cld2LanguageIdentifierTest, ShortSelectionsStillGetTheirDefaultTarget) {
  struct Case {
    const char* text;
    const char* defaultTarget;
  };
  // Mixed text with Hangul in it counts as Korean, so it goes to English. "123" has no language
  // and takes the Korean target that other languages get.
  const Case cases[] = {
      {"안녕", "English"}, {"네", "English"},        {"React 컴포넌트", "English"},
      {"Hello", "한국어"}, {"こんにちは", "한국어"}, {"123", "한국어"},
  };
  for (const auto& c : cases) {
    auto analysis = TranslationPolicy::analyzeSource(c.text, defaultLanguageIdentifier(), kManifest);
    EXPECT_EQ(analysis.defaultTarget, c.defaultTarget) << c.text;
  }
  auto hello = defaultLanguageIdentifier().dominantLanguage("Hello");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->code, "en");
  EXPECT_EQ(defaultLanguageIdentifier().dominantLanguage("123"), std::nullopt);
}

TEST(Cld2LanguageIdentifierTest, InvalidUtf8AndEmptyTextHaveNoLanguage) {
  Cld2LanguageIdentifier identifier;
  EXPECT_EQ(identifier.dominantLanguage(""), std::nullopt);
  // The text is mostly plain English, but two bad bytes are enough to give no answer for the whole
  // of it.
  EXPECT_EQ(identifier.dominantLanguage("Hello \xff\xfe world, this is not valid UTF-8 at all."),
            std::nullopt);
}

TEST(Cld2LanguageIdentifierTest, CodesTakeTheManifestForms) {
  // CLD2 reports some languages under codes that the manifest spells differently: "zh" gains its
  // script, and "iw", "no" and "tl" become "he", "nb" and "fil". Codes compare exactly later on,
  // so an unmapped code would miss its entry. Others, such as "ko", pass unchanged.
  EXPECT_EQ(Cld2LanguageIdentifier::manifestCode("zh"), "zh-Hans");
  EXPECT_EQ(Cld2LanguageIdentifier::manifestCode("zh-Hant"), "zh-Hant");
  EXPECT_EQ(Cld2LanguageIdentifier::manifestCode("iw"), "he");
  EXPECT_EQ(Cld2LanguageIdentifier::manifestCode("no"), "nb");
  EXPECT_EQ(Cld2LanguageIdentifier::manifestCode("tl"), "fil");
  EXPECT_EQ(Cld2LanguageIdentifier::manifestCode("ko"), "ko");
  EXPECT_EQ(englishLanguageName("he"), "Hebrew");
  // The script part of the code does not show in the English name, so Traditional Chinese is plain
  // "Chinese" here.
  EXPECT_EQ(englishLanguageName("zh-Hant"), "Chinese");
}

}  // namespace
}  // namespace glossweave
