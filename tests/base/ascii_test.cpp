/*
 * Checks the ASCII character helpers against expectations worked out independently from plain
 * integer ranges, for all 256 byte values. Two tables then cover the helpers that work on whole
 * strings: comparing and lowering case, and reading a fixed number of digits.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace glossweave {
namespace {

// Every byte against every class: only the ASCII bytes named belong; bytes of 128 and above never do.
TEST(AsciiTest, ClassifiesEveryByteByItsASCIIMeaningAlone) {
  for (int value = 0; value < 256; ++value) {
    // Where char is signed, values from 128 up become negative here, so a helper that indexes or
    // compares carelessly would show it; the expectations use the int.
    const char c = static_cast<char>(value);
    const bool digit = value >= '0' && value <= '9';
    const bool upper = value >= 'A' && value <= 'Z';
    const bool lower = value >= 'a' && value <= 'z';
    const bool hexLetter = (value >= 'a' && value <= 'f') || (value >= 'A' && value <= 'F');
    const bool space =
        value == ' ' || value == '\t' || value == '\n' || value == '\v' || value == '\f' || value == '\r';
    SCOPED_TRACE(value);
    EXPECT_EQ(ascii::isDigit(c), digit);
    EXPECT_EQ(ascii::isUpper(c), upper);
    EXPECT_EQ(ascii::isLower(c), lower);
    EXPECT_EQ(ascii::isAlpha(c), upper || lower);
    EXPECT_EQ(ascii::isAlphanumeric(c), upper || lower || digit);
    EXPECT_EQ(ascii::isUnreserved(c),
              upper || lower || digit || c == '-' || c == '.' || c == '_' || c == '~');
    EXPECT_EQ(ascii::isSpace(c), space);
    EXPECT_EQ(ascii::isHexDigit(c), digit || hexLetter);
    // Upper and lower case lie 32 apart: 'A' is 65 and 'a' is 97. Other bytes come back unchanged.
    EXPECT_EQ(ascii::toLower(c), upper ? static_cast<char>(value + 32) : c);
    // Hex letters fall through both branches; 'a' and 'F' stand for them after the loop.
    if (digit) {
      EXPECT_EQ(ascii::hexValue(c), value - '0');
    } else if (!hexLetter) {
      EXPECT_EQ(ascii::hexValue(c), -1);
    }
  }
  EXPECT_EQ(ascii::hexValue('a'), 10);
  EXPECT_EQ(ascii::hexValue('F'), 15);
}

TEST(AsciiTest, CaseAndDigitHelpers) {
  struct CaseTest {
    const char* a;
    const char* b;
    bool equal;
  };
  // The last row is É and é in UTF-8: they differ in case, but not in ASCII, so they stay unequal.
  const CaseTest cases[] = {
      {"Content-Type", "content-type", true},
      {"HOST", "host", true},
      {"", "", true},
      {"host", "hosts", false},
      {"ho st", "host", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const CaseTest& c : cases) {
    EXPECT_EQ(ascii::equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(ascii::lowercased("HTTPS://Example.COM/\xC3\x89"), "https://example.com/\xC3\x89");

  struct DigitsTest {
    const char* text;
    std::size_t at;
    std::size_t count;
    std::optional<int> value;
  };
  // Exactly count digits must stand at the position: at 5, two digits read "03" as 3. Three from 8
  // run past the end, two from 3 meet the hyphen, and a sign is no digit. Zero digits of an empty
  // text give 0, not a failure.
  const DigitsTest digits[] = {
      {"2025-03-01", 0, 4, 2025}, {"2025-03-01", 5, 2, 3},  {"2025-03-01", 8, 2, 1},
      {"2025-03-01", 8, 3, {}},   {"2025-03-01", 3, 2, {}}, {"2025-03-01", 11, 1, {}},
      {"+1", 0, 2, {}},           {"007", 0, 3, 7},         {"", 0, 0, 0},
  };
  for (const DigitsTest& c : digits) {
    EXPECT_EQ(ascii::fixedDigits(c.text, c.at, c.count), c.value) << c.text << " at " << c.at;
  }
}

}  // namespace
}  // namespace glossweave
