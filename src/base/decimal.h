#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glossweave {

// An exact decimal number: a signed coefficient of at most 38 digits times a power of ten.
// Values compare by magnitude, so 2.50 equals 2.5; the text form is the shortest exact one
// ("2.5", "0.0000001", "1000"), which is also how it is written into JSON. Sums, differences and
// products are exact whenever the result has at most 38 significant digits, and otherwise rounded
// half to even at the 38th.
class Decimal {
 public:
  static constexpr int kMaxDigits = 38;
  static constexpr int kMinExponent = -128;
  static constexpr int kMaxExponent = 127;

  constexpr Decimal() = default;
  Decimal(std::int64_t value);  // NOLINT(google-explicit-constructor): integers are exact decimals

  // Reads a decimal literal: optional sign, digits with an optional point, optional exponent
  // ("1", "-1.5", "+.5", "1.", "1e5", "1E-7"). Nothing for anything else, or when the magnitude is too
  // large to hold. A literal too small to hold reads as zero; `underflowed` tells the caller so.
  static std::optional<Decimal> parse(std::string_view text, bool* underflowed = nullptr);
  static std::optional<Decimal> fromDouble(double value);

  bool isZero() const { return coefficient_ == 0; }
  bool isNegative() const { return negative_ && coefficient_ != 0; }
  // True when the value has no fractional part.
  bool isInteger() const;
  // The value as a whole number when it is one and fits.
  std::optional<std::int64_t> toInt64() const;
  // Rounds half away from zero to `places` digits after the point.
  Decimal rounded(int places) const;
  double toDouble() const;
  std::string toString() const;

  Decimal operator-() const;
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

 private:
  __extension__ using Coefficient = unsigned __int128;
  class WideDigits;  // exact intermediate results
  Decimal(bool negative, Coefficient coefficient, int exponent);
  static Decimal fromWide(bool negative, const WideDigits& digits, int exponent);
  void normalize();

  bool negative_ = false;
  Coefficient coefficient_ = 0;
  int exponent_ = 0;
};

}  // namespace glossweave
