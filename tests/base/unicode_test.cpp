#include "base/unicode.h"

#include <gtest/gtest.h>

namespace glossweave::unicode {
namespace {

TEST(UnicodeTest, TrimsWhiteSpaceAndLineBreaksOfEveryKind) {
  // U+00A0 no-break space, U+2028 line separator, U+3000 ideographic space, U+0085 next line.
  EXPECT_EQ(trimWhitespaceAndNewlines("\t\r\n hello world \n"), "hello world");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u00A0\u3000안녕\u2028\u0085"), "안녕");
  EXPECT_EQ(trimWhitespaceAndNewlines("\u200Bx\u200B"), "\u200Bx\u200B")
      << "zero-width space is not white space";
  EXPECT_TRUE(isBlank(" \u2029\t"));
  EXPECT_TRUE(isBlank(""));
  EXPECT_FALSE(isBlank(" . "));
}

TEST(UnicodeTest, ValidatesUtf8) {
  EXPECT_TRUE(isValidUtf8("plain"));
  EXPECT_TRUE(isValidUtf8("é 한 😀 \xEF\xBF\xBD"));
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "a\xFFz"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
}

TEST(UnicodeTest, CompletePrefixKeepsACutCharacterForLater) {
  std::string text = "a😀";  // 1 + 4 bytes
  for (std::size_t cut = 1; cut <= text.size(); ++cut) {
    std::size_t expected = cut == text.size() ? cut : 1;
    EXPECT_EQ(completeUtf8Prefix(std::string_view(text).substr(0, cut)), expected) << cut;
  }
}

TEST(UnicodeTest, CanonicalEqualityAndGraphemes) {
  EXPECT_TRUE(canonicallyEqual("caf\u00E9", "cafe\u0301"));
  EXPECT_FALSE(canonicallyEqual("cafe", "caf\u00E9"));
  EXPECT_EQ(graphemeCount("cafe\u0301"), 4u);
  EXPECT_EQ(graphemeCount("👩‍👩‍👧🇰🇷"), 2u);
  EXPECT_EQ(graphemeCount(""), 0u);
  EXPECT_EQ(toLower("ÄBC İ"), "äbc i̇");
}

}  // namespace
}  // namespace glossweave::unicode
