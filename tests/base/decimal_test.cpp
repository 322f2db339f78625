#include "base/decimal.h"

#include <gtest/gtest.h>

namespace glossweave {
namespace {

TEST(DecimalTest, ParsesLiteralsToTheirShortestExactText) {
  struct Case {
    const char* literal;
    const char* text;
  };
  const Case cases[] = {
      {"1", "1"},
      {"-1.5", "-1.5"},
      {"+.5", "0.5"},
      {"1.", "1"},
      {"1e5", "100000"},
      {"1E-7", "0.0000001"},
      {"1.e2", "100"},
      {"0.000", "0"},
      {"2.50", "2.5"},
      {"-0", "0"},
      {"0e5", "0"},
      {"0.000003", "0.000003"},
      {"12345678901234567890.123", "12345678901234567890.123"},
  };
  for (const auto& c : cases) {
    auto value = Decimal::parse(c.literal);
    ASSERT_TRUE(value.has_value()) << c.literal;
    EXPECT_EQ(value->toString(), c.text) << c.literal;
  }
}

TEST(DecimalTest, RejectsWhatIsNotADecimalLiteral) {
  for (const char* bad :
       {"", ".", "-", "+", "1e", "1e+", "12a", "1.2.3", ".e1", " 1", "0x10", "NaN", "inf"}) {
    EXPECT_FALSE(Decimal::parse(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(DecimalTest, TooLargeFailsAndTooSmallUnderflowsToZero) {
  EXPECT_FALSE(Decimal::parse("1e200").has_value());
  bool underflowed = false;
  auto tiny = Decimal::parse("1e-300", &underflowed);
  ASSERT_TRUE(tiny.has_value());
  EXPECT_TRUE(tiny->isZero());
  EXPECT_TRUE(underflowed);
  Decimal::parse("0e-300", &underflowed);
  EXPECT_FALSE(underflowed) << "a zero significand is zero, not an underflow";
}

TEST(DecimalTest, EqualityAndOrderAreByValue) {
  EXPECT_EQ(*Decimal::parse("2.50"), *Decimal::parse("2.5"));
  EXPECT_EQ(*Decimal::parse("1e3"), Decimal(1000));
  EXPECT_LT(*Decimal::parse("-0.5"), Decimal(0));
  EXPECT_LT(*Decimal::parse("0.1"), *Decimal::parse("0.10000000001"));
  EXPECT_GT(*Decimal::parse("1e20"), *Decimal::parse("99999999999999999999.9"));
}

TEST(DecimalTest, ArithmeticIsExact) {
  EXPECT_EQ((*Decimal::parse("0.1") + *Decimal::parse("0.2")).toString(), "0.3");
  EXPECT_EQ((*Decimal::parse("0.000003") * Decimal(1500)).toString(), "0.0045");
  EXPECT_EQ((Decimal(1) - *Decimal::parse("1.25")).toString(), "-0.25");
  EXPECT_EQ(Decimal(INT64_MIN).toString(), "-9223372036854775808");
}

TEST(DecimalTest, IntegersAndRounding) {
  EXPECT_EQ(Decimal::parse("42.0")->toInt64(), 42);
  EXPECT_FALSE(Decimal::parse("42.5")->toInt64().has_value());
  EXPECT_FALSE(Decimal::parse("9223372036854775808")->toInt64().has_value());
  EXPECT_EQ(Decimal::parse("9223372036854775807")->toInt64(), INT64_MAX);
  EXPECT_EQ(Decimal::parse("2.5")->rounded(0).toString(), "3");
  EXPECT_EQ(Decimal::parse("-2.45")->rounded(1).toString(), "-2.5");
  EXPECT_EQ(Decimal::parse("0.125")->rounded(5).toString(), "0.125");
  EXPECT_DOUBLE_EQ(Decimal::parse("0.25")->toDouble(), 0.25);
}

}  // namespace
}  // namespace glossweave
