/*
 * Exercises the parser of .strings tables on whole texts held in memory, in UTF-8 and in UTF-16
 * with a byte order mark. Good input gives a map from key to text; malformed input gives nullopt,
 * which stays distinct from the empty map of a file without entries.
 */
#include "localization/strings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace glossweave {
namespace {

using ::testing::Optional;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(StringsFileTest, ReadsEntriesCommentsAndEscapes) {
  // The raw literal leaves the backslashes to the parser. \U takes four hex digits as one UTF-16
  // unit, so \Ud83d\Ude00 joins into a single emoji, and \101 is octal for 65, "A". An entry
  // without a value, such as "self", stands for its own key.
  auto table = parseStringsFile(R"(/* Header comment
   over two lines */
"menu.quit" = "Quit Glossweave"; // trailing comment
"popup.quote" = "Say \"hi\"\\n\tand\\";
'single' = 'it\'s';
bare.word_1 = "x";
"bare.value" = value-1/2:3$;
"self";
"escape.unicode" = "\U00e9\UAC00 \Ud83d\Ude00";
"escape.octal" = "\101\102";
"escape.newline" = "a\nb";
"key" = "first";
"key" = "second";)");
  ASSERT_TRUE(table.has_value());
  // The matcher wants exactly these pairs: eleven entries give ten, because the second "key"
  // replaces the first.
  EXPECT_THAT(*table, UnorderedElementsAre(Pair("menu.quit", "Quit Glossweave"),
                                           Pair("popup.quote", "Say \"hi\"\\n\tand\\"),
                                           Pair("single", "it's"), Pair("bare.word_1", "x"),
                                           Pair("bare.value", "value-1/2:3$"), Pair("self", "self"),
                                           Pair("escape.unicode", "é가 😀"), Pair("escape.octal", "AB"),
                                           Pair("escape.newline", "a\nb"), Pair("key", "second")));
}

TEST(StringsFileTest, ReadsBracedDictionaryAndEmptyFiles) {
  EXPECT_THAT(parseStringsFile("{ \"a\" = \"b\"; }"), Optional(UnorderedElementsAre(Pair("a", "b"))));
  EXPECT_THAT(parseStringsFile(""), Optional(UnorderedElementsAre()));
  EXPECT_THAT(parseStringsFile("/* only a comment */\n"), Optional(UnorderedElementsAre()));
  // The UTF-8 byte order mark is skipped; otherwise it would stand before the first key.
  EXPECT_THAT(parseStringsFile("\xEF\xBB\xBF\"a\" = \"b\";"), Optional(UnorderedElementsAre(Pair("a", "b"))));
}

// Writes the mark and then each unit as two bytes in the chosen order: a quote, 0x0022, becomes 22
// 00 in little endian and 00 22 in big endian.
std::string utf16(std::u16string_view text, bool bigEndian) {
  std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t unit : text) {
    char high = static_cast<char>(unit >> 8);
    char low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

TEST(StringsFileTest, ReadsUtf16WithByteOrderMark) {
  std::u16string source = u"/* 한국어 */\n\"greeting\" = \"안녕하세요 😀\";\n";
  for (bool bigEndian : {false, true}) {
    EXPECT_THAT(parseStringsFile(utf16(source, bigEndian)),
                Optional(UnorderedElementsAre(Pair("greeting", "안녕하세요 😀"))))
        << (bigEndian ? "big endian" : "little endian");
  }
  // The high surrogate D800 is followed by a quote instead of a low surrogate, so the whole text
  // is refused rather than repaired.
  EXPECT_EQ(parseStringsFile(utf16(u"\"a\" = \"\xD800\";", false)), std::nullopt) << "unpaired surrogate";
  // One byte is left after the mark, half a UTF-16 unit.
  EXPECT_EQ(parseStringsFile("\xFF\xFE\x22"), std::nullopt) << "odd length";
}

TEST(StringsFileTest, RejectsMalformedText) {
  const char* malformed[] = {
      "\"a\" = \"b\"",                // no semicolon
      "\"a\" = \"b",                  // unterminated string
      "\"a\" = ;",                    // no value
      "\"a\" \"b\";",                 // no equals sign
      "= \"b\";",                     // no key
      "\"a\" = \"b\"; /* x",          // unterminated comment
      "\"a\" = (\"b\");",             // a list is no string
      "\"a\" = { \"b\" = \"c\"; };",  // nor is a dictionary
      "{ \"a\" = \"b\";",             // unclosed brace
      "\"a\" = \"b\"; }",             // stray brace
      "\"a\" = \"\xC3\";",            // invalid UTF-8
      "<?xml version=\"1.0\"?><plist/>",
  };
  // A single fault anywhere discards the table: entries read before it are not returned.
  for (const char* text : malformed) EXPECT_EQ(parseStringsFile(text), std::nullopt) << text;
}

}  // namespace
}  // namespace glossweave
