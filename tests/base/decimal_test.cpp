/*
 * Checks decimal numbers by their text: literals are parsed, calculated with, and compared with
 * the exact digits expected, so no binary floating point blurs the result. Parsing gives an empty
 * optional for bad or too large input, which is why tests look at it before use or dereference it
 * only for literals known to be good. Arithmetic and rounded() treat halves differently, and both
 * rules are pinned here.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

namespace glossweave {
namespace {

TEST(DecimalTest, ParsesLiteralsToTheirShortestExactText) {
  struct Case {
    const char* literal;
    const char* text;
  };
  // The text has no exponent, plus sign, trailing zeros or negative zero, and gains a zero before
  // a bare point. The last row has 23 digits, more than a double can hold.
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
  // The whole text must be the literal: blanks around it, an exponent without digits and the names
  // of special values are refused.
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
  // The flag is still true from the call above, so this also shows that parse() clears it and does
  // not just set it.
  Decimal::parse("0e-300", &underflowed);
  EXPECT_FALSE(underflowed) << "a zero significand is zero, not an underflow";
}

TEST(DecimalTest, EqualityAndOrderAreByValue) {
  EXPECT_EQ(*Decimal::parse("2.50"), *Decimal::parse("2.5"));
  EXPECT_EQ(*Decimal::parse("1e3"), Decimal(1000));
  EXPECT_LT(*Decimal::parse("-0.5"), Decimal(0));
  EXPECT_LT(*Decimal::parse("0.1"), *Decimal::parse("0.10000000001"));
  // The right side is 0.1 below 1e20.
  EXPECT_GT(*Decimal::parse("1e20"), *Decimal::parse("99999999999999999999.9"));
}

TEST(DecimalTest, ArithmeticIsExact) {
  // With doubles this sum would be 0.30000000000000004.
  EXPECT_EQ((*Decimal::parse("0.1") + *Decimal::parse("0.2")).toString(), "0.3");
  EXPECT_EQ((*Decimal::parse("0.000003") * Decimal(1500)).toString(), "0.0045");
  EXPECT_EQ((Decimal(1) - *Decimal::parse("1.25")).toString(), "-0.25");
  // The magnitude, 2^63, does not fit in int64_t, so negating the number in that type would
  // overflow.
  EXPECT_EQ(Decimal(INT64_MIN).toString(), "-9223372036854775808");
}

// Arithmetic keeps every digit of an exact result that fits in 38 digits, however far apart the
// operands' exponents are; a result that does not fit is rounded half to even at its 38th digit.
TEST(DecimalTest, ArithmeticIsExactWhenTheResultFitsAndRoundsHalfEvenWhenNot) {
  struct Case {
    const char* a;
    char operation;
    const char* b;
    const char* result;
  };
  // 1e37 has 38 digits, so adding 0.5 makes 39 and a tie: the last digit 0 is even and stays.
  // Adding 1.5 ties between 1 and 2 and gives 2, while 0.51 is past the half and gives 1.
  // Subtracting 0.5 leaves 37 nines and a 5, which is 38 digits and exact. For 38 nines plus 0.5,
  // the even neighbour is 1e38.
  const Case cases[] = {
      // Exact: the operands need more than 38 digits side by side, their result does not.
      {"1e37", '-', "9999999999999999999999999999999999999.9", "0.1"},
      {"1e20", '-', "99999999999999999999.999999999999999999", "0.000000000000000001"},
      {"1e37", '+', "-1e37", "0"},
      {"12345678901234567890", '*', "98765432109876543210.5", "1219326311370217952243636640561880810800"},
      {"1234567890123456789", '*', "1234567890123456789", "1524157875323883675019051998750190521"},
      {"0.1", '*', "0.1", "0.01"},
      // Rounded at the 38th significant digit, half to even, never truncated.
      {"1e38", '+', "0.5", "100000000000000000000000000000000000000"},
      {"1e37", '+', "0.25", "10000000000000000000000000000000000000"},
      {"1e37", '+', "0.5", "10000000000000000000000000000000000000"},
      {"1e37", '+', "1.5", "10000000000000000000000000000000000002"},
      {"1e37", '+', "0.51", "10000000000000000000000000000000000001"},
      {"1e37", '-', "0.5", "9999999999999999999999999999999999999.5"},
      {"1e37", '-', "1e-90", "10000000000000000000000000000000000000"},
      {"-1e37", '-', "0.75", "-10000000000000000000000000000000000001"},
      {"99999999999999999999999999999999999999", '+', "0.5", "100000000000000000000000000000000000000"},
      {"99999999999999999999999999999999999999", '*', "99999999999999999999999999999999999999",
       "9999999999999999999999999999999999999800000000000000000000000000000000000000"},
      {"33333333333333333333333333333333333333", '*', "3", "99999999999999999999999999999999999999"},
      {"66666666666666666666666666666666666667", '*', "3", "200000000000000000000000000000000000000"},
      {"0.00000000000000000000000000000000000003", '*', "-7", "-0.00000000000000000000000000000000000021"},
  };
  for (const Case& c : cases) {
    const Decimal a = *Decimal::parse(c.a);
    const Decimal b = *Decimal::parse(c.b);
    // A sign other than '+' and '-' multiplies.
    const Decimal result = c.operation == '+' ? a + b : c.operation == '-' ? a - b : a * b;
    EXPECT_EQ(result.toString(), c.result) << c.a << ' ' << c.operation << ' ' << c.b;
  }
}

TEST(DecimalTest, OrderHoldsForOperandsFarApart) {
  // Written in tenths, 1e37 needs 39 digits, one more than a number holds, so comparing by first
  // bringing both to one exponent could lose the 0.1 between them.
  const Decimal big = *Decimal::parse("1e37");
  const Decimal nearBig = *Decimal::parse("9999999999999999999999999999999999999.9");
  EXPECT_LT(nearBig, big);
  EXPECT_GT(big, nearBig);
  EXPECT_LT(*Decimal::parse("1e-100"), *Decimal::parse("2e-100"));
  EXPECT_LT(*Decimal::parse("-1e100"), *Decimal::parse("1e-100"));
  // Small, but not yet an underflow: it must not compare equal to zero.
  EXPECT_GT(*Decimal::parse("1e-128"), Decimal(0));
}

TEST(DecimalTest, IntegersAndRounding) {
  // A fraction of zero still counts as an integer; 42.5 is refused, not cut to 42, and so is the
  // first value above INT64_MAX.
  EXPECT_EQ(Decimal::parse("42.0")->toInt64(), 42);
  EXPECT_FALSE(Decimal::parse("42.5")->toInt64().has_value());
  EXPECT_FALSE(Decimal::parse("9223372036854775808")->toInt64().has_value());
  EXPECT_EQ(Decimal::parse("9223372036854775807")->toInt64(), INT64_MAX);
  // Halves go away from zero here, unlike in arithmetic: half to even would give 2, and -2.4 on
  // the next line.
  EXPECT_EQ(Decimal::parse("2.5")->rounded(0).toString(), "3");
  EXPECT_EQ(Decimal::parse("-2.45")->rounded(1).toString(), "-2.5");
  // Asking for more places than there are adds no zeros.
  EXPECT_EQ(Decimal::parse("0.125")->rounded(5).toString(), "0.125");
  EXPECT_DOUBLE_EQ(Decimal::parse("0.25")->toDouble(), 0.25);
}

}  // namespace
}  // namespace glossweave
