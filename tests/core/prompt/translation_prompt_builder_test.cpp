/*
 * Checks the exact text sent to a model: the fixed system instructions, compared with a fixture
 * file, and the message list built from a request. The list opens with the source as a JSON object
 * from the user, then replays the history as assistant results and user instructions, and ends
 * with the new refinement if there is one. Comparisons are on whole strings, so key order and
 * escaping count too.
 */
#include "core/translation/translation_prompt_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/test_paths.h"

namespace glossweave {
namespace {

ProviderInferenceRequest request(std::string source, std::string target) {
  return ProviderInferenceRequest{.source = std::move(source),
                                  .targetLanguage = std::move(target),
                                  .model = ModelDescriptor{.reference = {ProviderID{"chatgpt"}, "gpt-test"},
                                                           .name = "GPT",
                                                           .supportsText = true},
                                  .reasoningOptionID = "automatic"};
}

std::string readFixture(const char* name) {
  // Binary mode keeps line ends as they are in the file, which a byte comparison needs. A file
  // that cannot be opened reads as an empty string and so fails the comparison.
  std::ifstream file(testing::sourceDir() / "tests/core/prompt/fixtures" / name, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

TEST(TranslationPromptBuilderTest, InstructionsAreTheNineLinesByteForByte) {
  const std::string_view instructions = TranslationPromptBuilder::instructions;
  EXPECT_EQ(instructions, readFixture("system_instructions.txt"));
  // Eight line breaks and no closing one make nine lines.
  EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 8);
  EXPECT_NE(instructions.back(), '\n');
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // less than 0x80.
  EXPECT_TRUE(std::all_of(instructions.begin(), instructions.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST(TranslationPromptBuilderTest, WorkedExampleWithOneTurnAndARefinement) {
  auto r = request("Hallo", "English");
  r.history = {{std::nullopt, "Hello"}};
  r.refinement = "Use a less formal wording.";
  // Keys stand in alphabetical order, so "instruction" precedes "kind" in the refinement.
  const std::vector<PromptMessage> expected = {
      {"user", R"({"kind":"translation_source","target_language":"English","text":"Hallo"})"},
      {"assistant", "Hello"},
      {"user", R"({"instruction":"Use a less formal wording.","kind":"translation_refinement"})"},
  };
  EXPECT_EQ(TranslationPromptBuilder::messages(r), expected);
}

TEST(TranslationPromptBuilderTest, MessageOrderFollowsTheHistory) {
  auto first = request("Bonjour", "한국어");
  EXPECT_EQ(TranslationPromptBuilder::messages(first).size(), 1u);

  auto second = first;
  // Two turns give five messages: source, first result, second instruction, second result, new
  // refinement. The first turn has no instruction and adds no user message, since the source
  // already asked for it.
  second.history = {{std::nullopt, "안녕하세요"}, {"more polite", "안녕하십니까"}};
  second.refinement = "";
  auto messages = TranslationPromptBuilder::messages(second);
  ASSERT_EQ(messages.size(), 5u);
  std::vector<std::string> roles;
  for (const auto& m : messages) roles.push_back(m.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant", "user"}));
  EXPECT_EQ(messages[1].content, "안녕하세요");
  EXPECT_EQ(messages[2].content, R"({"instruction":"more polite","kind":"translation_refinement"})");
  EXPECT_EQ(messages[3].content, "안녕하십니까");
  // An empty refinement is still sent.
  EXPECT_EQ(messages[4].content, R"({"instruction":"","kind":"translation_refinement"})");
}

TEST(TranslationPromptBuilderTest, SourceIsEscapedButNeverTrimmed) {
  // Quotes, the slash, the backslash, the line break, the tab and the control byte must be
  // escaped; the Hangul stays as it is, and so do the outer spaces.
  auto r = request("  He said \"a/b\"\\\nnext\tline\x01 한국어 ", "日本語");
  EXPECT_EQ(
      TranslationPromptBuilder::messages(r)[0].content,
      R"({"kind":"translation_source","target_language":"日本語","text":"  He said \"a\/b\"\\\nnext\tline\u0001 한국어 "})");
  EXPECT_EQ(TranslationPromptBuilder::messages(r)[0].content.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace glossweave
