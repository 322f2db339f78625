/*
 * Implements decimal arithmetic on a sign, a 128-bit coefficient and a power-of-ten exponent. Text
 * and doubles enter through parse, and the constructors that take a value finish in normalize,
 * which gives equal numbers identical parts; equality and isInteger depend on that. Sums and
 * products are first worked out digit by digit in WideDigits, where nothing is lost. Then fromWide
 * cuts the result to 38 digits, rounding once, and normalises it. Subtraction and ordering are
 * built on addition.
 */
#include "base/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace glossweave {
namespace {

__extension__ using Coefficient = unsigned __int128;

constexpr Coefficient pow10(int n) {
  Coefficient v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

constexpr Coefficient kLimit = pow10(Decimal::kMaxDigits);  // coefficients stay below this

int digitCount(Coefficient v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Converts by hand, since std::to_string has no 128-bit overload. Zero needs its own case because
// the loop would produce an empty string.
std::string digitsOf(Coefficient v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

}  // namespace

// An unsigned integer held as decimal digits, least significant first, for the exact intermediate
// results of arithmetic: a product of two coefficients has at most 76 digits, and a sum at most 119
// (operator+ never brings operands more than 80 places apart).
class Decimal::WideDigits {
 public:
  static constexpr int kCapacity = 128;

  // coefficient × 10^shift.
  WideDigits(Coefficient coefficient, int shift) {
    // Starting at index `shift` leaves that many low places at their initial zero: coefficient 7
    // with shift 2 becomes the digits 0, 0, 7, which is 700.
    length_ = shift;
    while (coefficient != 0) {
      digits_[length_++] = static_cast<std::uint8_t>(coefficient % 10);
      coefficient /= 10;
    }
    if (length_ == shift) length_ = 0;  // zero has no digits
  }

  int length() const { return length_; }
  int digit(int index) const { return index < length_ ? digits_[index] : 0; }

  friend std::strong_ordering compareMagnitude(const WideDigits& a, const WideDigits& b) {
    // Comparing lengths first is valid only because no value keeps leading zeros; the constructor
    // and trim() maintain that.
    if (a.length_ != b.length_) return a.length_ <=> b.length_;
    for (int i = a.length_ - 1; i >= 0; --i) {
      if (a.digits_[i] != b.digits_[i]) return a.digits_[i] <=> b.digits_[i];
    }
    return std::strong_ordering::equal;
  }

  static WideDigits sum(const WideDigits& a, const WideDigits& b) {
    WideDigits result;
    int carry = 0;
    const int length = std::max(a.length_, b.length_);
    for (int i = 0; i < length; ++i) {
      int value = a.digit(i) + b.digit(i) + carry;
      result.digits_[i] = static_cast<std::uint8_t>(value % 10);
      carry = value / 10;
    }
    result.length_ = length;
    if (carry != 0) result.digits_[result.length_++] = static_cast<std::uint8_t>(carry);
    return result;
  }

  // a − b, for a ≥ b.
  static WideDigits difference(const WideDigits& a, const WideDigits& b) {
    WideDigits result;
    int borrow = 0;
    for (int i = 0; i < a.length_; ++i) {
      // Beyond b's length digit() supplies zeros, so only the borrow carries on. For 100 − 1 the
      // digits come out as 9, 9, 0, and trim() removes the leading zero to leave 99.
      int value = a.digits_[i] - b.digit(i) - borrow;
      borrow = value < 0 ? 1 : 0;
      result.digits_[i] = static_cast<std::uint8_t>(value + 10 * borrow);
    }
    result.length_ = a.length_;
    result.trim();
    return result;
  }

  static WideDigits product(const WideDigits& a, const WideDigits& b) {
    WideDigits result;
    if (a.length_ == 0 || b.length_ == 0) return result;
    std::array<int, kCapacity> columns{};
    for (int i = 0; i < a.length_; ++i) {
      // Column sums are collected without carrying, which an int holds easily, and the carries are
      // settled in one pass below. For 25 × 4 the columns 20 and 8 become the digits 0, 0, 1,
      // which is 100.
      for (int j = 0; j < b.length_; ++j) columns[i + j] += a.digits_[i] * b.digits_[j];
    }
    int carry = 0;
    result.length_ = a.length_ + b.length_;
    for (int i = 0; i < result.length_; ++i) {
      int value = columns[i] + carry;
      result.digits_[i] = static_cast<std::uint8_t>(value % 10);
      carry = value / 10;
    }
    result.trim();
    return result;
  }

  // The digits from `from` upwards as a coefficient (at most 38 of them).
  Coefficient coefficientFrom(int from) const {
    Coefficient value = 0;
    for (int i = length_ - 1; i >= from; --i) value = value * 10 + digits_[i];
    return value;
  }

  bool anyNonzeroBelow(int index) const {
    for (int i = 0; i < index && i < length_; ++i) {
      if (digits_[i] != 0) return true;
    }
    return false;
  }

 private:
  WideDigits() = default;
  void trim() {
    while (length_ > 0 && digits_[length_ - 1] == 0) --length_;
  }

  std::array<std::uint8_t, kCapacity> digits_{};
  int length_ = 0;
};

// The value ±digits × 10^exponent with at most 38 significant digits: exact when it has no more,
// otherwise rounded half to even at the 38th digit (the usual rule of decimal arithmetic, which
// carries no bias when many results are added up).
Decimal Decimal::fromWide(bool negative, const WideDigits& digits, int exponent) {
  const int drop = digits.length() - kMaxDigits;
  if (drop <= 0) return Decimal(negative, digits.coefficientFrom(0), exponent);
  Coefficient kept = digits.coefficientFrom(drop);
  const int first = digits.digit(drop - 1);
  const bool beyondHalf = digits.anyNonzeroBelow(drop - 1);
  // An exact tie goes to the even neighbour: a kept part ending in 3 followed by a lone 5 goes up
  // to 4, while one ending in 4 stays. Any nonzero digit after the 5 makes it more than a tie.
  if (first > 5 || (first == 5 && (beyondHalf || kept % 2 == 1))) ++kept;  // 10^38 at most: stays exact
  return Decimal(negative, kept, exponent + drop);
}

// Adding 1 before negating keeps INT64_MIN in range: its magnitude, 2^63, does not fit in an
// int64_t, so the last 1 is added in the wider type.
Decimal::Decimal(std::int64_t value)
    : negative_(value < 0),
      coefficient_(value < 0 ? static_cast<Coefficient>(-(value + 1)) + 1 : static_cast<Coefficient>(value)) {
  normalize();
}

Decimal::Decimal(bool negative, Coefficient coefficient, int exponent)
    : negative_(negative), coefficient_(coefficient), exponent_(exponent) {
  normalize();
}

void Decimal::normalize() {
  while (coefficient_ >= kLimit) {
    coefficient_ /= 10;
    ++exponent_;
  }
  // Zero gets one fixed form, without a sign. The early return is also needed because 0 % 10 is 0,
  // so the loop below would never end.
  if (coefficient_ == 0) {
    negative_ = false;
    exponent_ = 0;
    return;
  }
  while (coefficient_ % 10 == 0) {
    coefficient_ /= 10;
    ++exponent_;
  }
}

std::optional<Decimal> Decimal::parse(std::string_view text, bool* underflowed) {
  if (underflowed) *underflowed = false;
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  Coefficient coefficient = 0;
  long long exponent = 0;
  int integerDigits = 0;
  int fractionDigits = 0;
  auto take = [&](char c, bool fraction) {
    int d = c - '0';
    // Below 10^37 there is room for one more digit under the 38-digit limit. Leading zeros use up
    // none of it, though those after the point still lower the exponent: "0.05" becomes 5 with
    // exponent -2.
    if (coefficient < kLimit / 10) {
      coefficient = coefficient * 10 + static_cast<Coefficient>(d);
      if (fraction) --exponent;
    } else if (!fraction) {
      ++exponent;  // digits beyond the precision are dropped, keeping the magnitude
    }
  };
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    take(text[i++], false);
    ++integerDigits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      take(text[i++], true);
      ++fractionDigits;
    }
  }
  if (integerDigits == 0 && fractionDigits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    std::size_t start = i;
    long long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // The value stops growing at six digits so that a long exponent cannot overflow, while the
      // remaining digits are still consumed and checked as part of the literal.
      if (value < 100000) value = value * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    exponent += negativeExponent ? -value : value;
  }
  if (i != text.size()) return std::nullopt;
  // Zero must leave before the stripping loop, which would not end for it. A literal such as
  // "0e999999" is therefore plain zero, whatever its exponent, and does not count as underflow.
  if (coefficient == 0) return Decimal();
  // Strip trailing zeros first so that 1000e125 still fits.
  while (coefficient % 10 == 0) {
    coefficient /= 10;
    ++exponent;
  }
  // Low digits are given up to raise the exponent to the minimum: 15e-129 becomes 1e-128, while
  // 1e-129 loses its only digit and is reported as underflow.
  while (exponent < kMinExponent && coefficient != 0) {
    coefficient /= 10;
    ++exponent;
  }
  if (coefficient == 0) {
    if (underflowed) *underflowed = true;
    return Decimal();
  }
  // Unused coefficient digits absorb an exponent that is too large. 1e164 just fits, as 10^37 with
  // exponent 127, and 1e165 is refused. Normalising afterwards strips those zeros again, so a
  // stored exponent_ may exceed kMaxExponent.
  while (exponent > kMaxExponent && coefficient < kLimit / 10) {
    coefficient *= 10;
    --exponent;
  }
  if (exponent > kMaxExponent) return std::nullopt;
  return Decimal(negative, coefficient, static_cast<int>(exponent));
}

std::optional<Decimal> Decimal::fromDouble(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buffer[64];
  // to_chars writes the shortest text that reads back as the same double, so 0.1 becomes exactly
  // 0.1 and not its long binary expansion.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return std::nullopt;
  return parse(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

bool Decimal::isInteger() const {
  // normalize() moves trailing zeros into the exponent, so a negative exponent means a real
  // fraction: 2.0 is stored as 2 with exponent 0, and 2.5 as 25 with exponent -1.
  return exponent_ >= 0;
}

std::optional<std::int64_t> Decimal::toInt64() const {
  if (!isInteger()) return std::nullopt;
  Coefficient v = coefficient_;
  for (int i = 0; i < exponent_; ++i) {
    // Checking before each multiplication keeps v far from 128-bit overflow and ends the loop
    // early for large exponents.
    if (v > static_cast<Coefficient>(INT64_MAX)) return std::nullopt;
    v *= 10;
  }
  if (negative_) {
    if (v > static_cast<Coefficient>(INT64_MAX) + 1) return std::nullopt;
    return v == static_cast<Coefficient>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  }
  if (v > static_cast<Coefficient>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

Decimal Decimal::rounded(int places) const {
  if (-exponent_ <= places) return *this;
  int drop = -exponent_ - places;
  // With more than 38 places to drop, the value is below a tenth of the last kept place and rounds
  // to zero; this also keeps pow10 within 128 bits.
  if (drop > kMaxDigits) return Decimal();
  Coefficient divisor = pow10(drop);
  Coefficient kept = coefficient_ / divisor;
  Coefficient rest = coefficient_ % divisor;
  // For 0.5 rounded to 0 places, kept is 0 and rest is 5 of 10, so the result is 1. Doubling rest
  // cannot overflow, as it stays below 2 × 10^38.
  if (rest * 2 >= divisor) ++kept;
  return Decimal(negative_, kept, -places);
}

double Decimal::toDouble() const {
  double v = 0;
  // Going through the text lets from_chars round once to the nearest double, instead of gathering
  // error from repeated scaling by ten.
  std::string s = toString();
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string Decimal::toString() const {
  std::string digits = digitsOf(coefficient_);
  std::string out = isNegative() ? "-" : "";
  if (exponent_ >= 0) {
    out += digits;
    if (coefficient_ != 0) out.append(static_cast<std::size_t>(exponent_), '0');
    return out;
  }
  auto fraction = static_cast<std::size_t>(-exponent_);
  // The point falls inside the digits when there are more of them than fraction places: 25 with
  // exponent -1 gives "2.5". Otherwise zeros fill the gap, so 5 with exponent -2 gives "0.05".
  if (digits.size() > fraction) {
    out += digits.substr(0, digits.size() - fraction);
    out += '.';
    out += digits.substr(digits.size() - fraction);
  } else {
    out += "0.";
    out.append(fraction - digits.size(), '0');
    out += digits;
  }
  return out;
}

Decimal Decimal::operator-() const {
  return Decimal(!negative_, coefficient_, exponent_);
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  // Zero is stored with exponent 0, which says nothing about its size. Without these returns, 0 +
  // 1e-100 would treat the small operand as negligible and answer 1e-42.
  if (a.coefficient_ == 0) return b;
  if (b.coefficient_ == 0) return a;
  const Decimal& high = a.exponent_ >= b.exponent_ ? a : b;  // the larger exponent
  const Decimal& low = a.exponent_ >= b.exponent_ ? b : a;
  Coefficient lowCoefficient = low.coefficient_;
  int lowExponent = low.exponent_;
  // A value entirely more than 41 places below the other's leading digit cannot change the result's
  // 38 digits, only how they round: it is replaced by a single digit just as far below, which rounds
  // the same way and keeps the operands less than 81 places apart.
  const int highTop = high.exponent_ + digitCount(high.coefficient_);
  if (lowExponent + digitCount(lowCoefficient) <= highTop - 42) {
    lowCoefficient = 1;
    lowExponent = highTop - 43;
  }
  using WideDigits = Decimal::WideDigits;
  const WideDigits highDigits(high.coefficient_, high.exponent_ - lowExponent);
  const WideDigits lowDigits(lowCoefficient, 0);
  if (high.negative_ == low.negative_) {
    return Decimal::fromWide(high.negative_, WideDigits::sum(highDigits, lowDigits), lowExponent);
  }
  // A larger exponent does not mean a larger value: for 1 − 2.5, `high` is 1. The comparison puts
  // the greater magnitude first, as difference() requires, and the result takes that operand's
  // sign.
  if (compareMagnitude(highDigits, lowDigits) >= 0) {
    return Decimal::fromWide(high.negative_, WideDigits::difference(highDigits, lowDigits), lowExponent);
  }
  return Decimal::fromWide(low.negative_, WideDigits::difference(lowDigits, highDigits), lowExponent);
}

Decimal operator-(const Decimal& a, const Decimal& b) {
  return a + (-b);
}

Decimal operator*(const Decimal& a, const Decimal& b) {
  using WideDigits = Decimal::WideDigits;
  const WideDigits product =
      WideDigits::product(WideDigits(a.coefficient_, 0), WideDigits(b.coefficient_, 0));
  // The exponents simply add, with no alignment needed: 2.5 × 4 is 25 × 4 with exponent -1, and
  // normalising 100 turns it into 1 with exponent 1.
  return Decimal::fromWide(a.negative_ != b.negative_, product, a.exponent_ + b.exponent_);
}

bool operator==(const Decimal& a, const Decimal& b) {
  // Both sides are normalised: equal values have equal parts.
  return a.negative_ == b.negative_ && a.coefficient_ == b.coefficient_ && a.exponent_ == b.exponent_;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  // Equality has to be settled first, because a zero difference is not negative and would be
  // reported as greater.
  if (a == b) return std::strong_ordering::equal;
  Decimal difference = a - b;
  return difference.isNegative() ? std::strong_ordering::less : std::strong_ordering::greater;
}

}  // namespace glossweave
