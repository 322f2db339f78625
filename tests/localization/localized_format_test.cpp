#include "localization/localized_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace glossweave {
namespace {

struct FormatCase {
  const char* format;
  std::vector<FormatArgument> arguments;
  const char* expected;
};

std::string format(const FormatCase& c, const char* locale = "en") {
  return formatLocalized(c.format, c.arguments, icu::Locale(locale));
}

TEST(LocalizedFormatTest, FillsSupportedPlaceholders) {
  const FormatCase cases[] = {
      {"Hello %@!", {std::string("Ada")}, "Hello Ada!"},
      {"%d / %i / %ld / %lld / %hhd / %zd", {-1, 2, 3, 4, 5, 6}, "-1 / 2 / 3 / 4 / 5 / 6"},
      {"%u %lu %llu",
       {std::int64_t{7}, std::uint64_t{8}, std::numeric_limits<std::uint64_t>::max()},
       "7 8 18446744073709551615"},
      {"%f|%.1f|%.0f|%.f|%lf", {1234.5, 1234.56, 2.5, 3.5, 0.25}, "1234.500000|1234.6|2|4|0.250000"},
      {"%.2f", {std::int64_t{3}}, "3.00"},  // an integer where a fraction is wanted widens exactly
      {"%d%%", {50}, "50%"},
      {"%2$@ before %1$@", {std::string("one"), std::string("two")}, "two before one"},
      {"%1$@ and %1$@ again, %2$d, %3$.1f", {std::string("x"), 9, 0.06}, "x and x again, 9, 0.1"},
      {"No placeholders, 100%% sure", {1}, "No placeholders, 100% sure"},
      {"%@", {std::string("%d stays as data")}, "%d stays as data"},
      {"중간 %@ 글자", {std::string("한국어")}, "중간 한국어 글자"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c), c.expected) << c.format;
}

// A text whose placeholders do not fit its arguments must never read past them or misuse one: each
// unusable placeholder stays exactly as written and the rest of the text is still filled.
TEST(LocalizedFormatTest, LeavesUnusablePlaceholdersAsWritten) {
  const FormatCase cases[] = {
      {"%@ and %@", {std::string("one")}, "one and %@"},  // too few arguments
      {"%d items", {}, "%d items"},                       // none at all
      {"%d items", {std::string("five")}, "%d items"},    // a string for a number
      {"%f", {std::string("1.5")}, "%f"},                 // likewise
      {"%@ is here", {42}, "%@ is here"},                 // a number for a string
      {"%d", {2.5}, "%d"},                                // a fraction for an integer
      {"%u", {-3}, "%u"},                                 // negative for unsigned
      {"%@, %d", {7, 8}, "%@, 8"},                        // a misfit still takes its argument's place
      {"%3$@ %1$@", {std::string("a"), std::string("b")}, "%3$@ a"},               // position past the end
      {"%0$@ %1$@", {std::string("a")}, "%0$@ a"},                                 // position zero
      {"%99999999999999999999$@", {std::string("a")}, "%99999999999999999999$@"},  // huge position
      {"%.999999f", {1.0}, "%.999999f"},                                           // absurd precision
      {"%s %c %x %n %5d %-d %p %.2d %l@", {1, 2, 3, 4, 5, 6, 7, 8, 9}, "%s %c %x %n %5d %-d %p %.2d %l@"},
      {"trailing %", {1}, "trailing %"},
      {"%", {}, "%"},
      {"%1$", {1}, "%1$"},
      {"%lll", {1}, "%lll"},
  };
  for (const auto& c : cases) EXPECT_EQ(format(c), c.expected) << c.format;
}

TEST(LocalizedFormatTest, WritesNumbersInTheGivenLocale) {
  // Korean uses Western digits and a full stop; Arabic, Arabic-Indic digits and the Arabic decimal
  // separator. Neither groups digits, as printf does not.
  const struct {
    const char* locale;
    const char* format;
    std::vector<FormatArgument> arguments;
    const char* expected;
  } cases[] = {
      {"ko", "%f", {1234.5}, "1234.500000"}, {"ko", "%.1f|%d", {1234.5, 1234567}, "1234.5|1234567"},
      {"ar", "%.1f", {1234.5}, "١٢٣٤٫٥"},    {"ar", "%d", {1234567}, "١٢٣٤٥٦٧"},
      {"de", "%.2f", {1234.5}, "1234,50"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLocalized(c.format, c.arguments, icu::Locale(c.locale)), c.expected)
        << c.locale << " " << c.format;
  }
}

TEST(LocalizedFormatTest, ConvertsCallerValues) {
  EXPECT_EQ(toFormatArgument("text"), FormatArgument(std::string("text")));
  EXPECT_EQ(toFormatArgument(std::string_view("view")), FormatArgument(std::string("view")));
  EXPECT_EQ(toFormatArgument(-5), FormatArgument(std::int64_t{-5}));
  EXPECT_EQ(toFormatArgument(5u), FormatArgument(std::uint64_t{5}));
  EXPECT_EQ(toFormatArgument(std::int16_t{-2}), FormatArgument(std::int64_t{-2}));
  EXPECT_EQ(toFormatArgument(1.5f), FormatArgument(1.5));
}

}  // namespace
}  // namespace glossweave
