#include "base/decimal.h"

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

std::string digitsOf(Coefficient v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// Brings two values to one exponent; the lower exponent wins as long as the coefficient fits,
// otherwise the value with more digits is rounded.
void align(Coefficient& a, int& ea, Coefficient& b, int& eb) {
  if (ea == eb) return;
  if (ea < eb) {
    align(b, eb, a, ea);
    return;
  }
  // ea > eb: scale a up as far as it fits, then b down.
  while (ea > eb && a < kLimit / 10) {
    a *= 10;
    --ea;
  }
  while (ea > eb) {
    b /= 10;
    ++eb;
  }
}

}  // namespace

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
      if (value < 100000) value = value * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    exponent += negativeExponent ? -value : value;
  }
  if (i != text.size()) return std::nullopt;
  if (coefficient == 0) return Decimal();
  // Strip trailing zeros first so that 1000e125 still fits.
  while (coefficient % 10 == 0) {
    coefficient /= 10;
    ++exponent;
  }
  while (exponent < kMinExponent && coefficient != 0) {
    coefficient /= 10;
    ++exponent;
  }
  if (coefficient == 0) {
    if (underflowed) *underflowed = true;
    return Decimal();
  }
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
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return std::nullopt;
  return parse(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

bool Decimal::isInteger() const {
  return exponent_ >= 0;
}

std::optional<std::int64_t> Decimal::toInt64() const {
  if (!isInteger()) return std::nullopt;
  Coefficient v = coefficient_;
  for (int i = 0; i < exponent_; ++i) {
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
  if (drop > kMaxDigits) return Decimal();
  Coefficient divisor = pow10(drop);
  Coefficient kept = coefficient_ / divisor;
  Coefficient rest = coefficient_ % divisor;
  if (rest * 2 >= divisor) ++kept;
  return Decimal(negative_, kept, -places);
}

double Decimal::toDouble() const {
  double v = 0;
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
  Coefficient ca = a.coefficient_, cb = b.coefficient_;
  int ea = a.exponent_, eb = b.exponent_;
  if (ca == 0) return b;
  if (cb == 0) return a;
  align(ca, ea, cb, eb);
  if (a.negative_ == b.negative_) return Decimal(a.negative_, ca + cb, ea);
  if (ca >= cb) return Decimal(a.negative_, ca - cb, ea);
  return Decimal(b.negative_, cb - ca, ea);
}

Decimal operator-(const Decimal& a, const Decimal& b) {
  return a + (-b);
}

Decimal operator*(const Decimal& a, const Decimal& b) {
  // Split the product to keep 38 significant digits without overflowing 128 bits.
  Coefficient ca = a.coefficient_, cb = b.coefficient_;
  int exponent = a.exponent_ + b.exponent_;
  while (ca != 0 && cb != 0 && digitCount(ca) + digitCount(cb) > Decimal::kMaxDigits) {
    if (ca > cb) {
      ca /= 10;
    } else {
      cb /= 10;
    }
    ++exponent;
  }
  return Decimal(a.negative_ != b.negative_, ca * cb, exponent);
}

bool operator==(const Decimal& a, const Decimal& b) {
  // Both sides are normalised: equal values have equal parts.
  return a.negative_ == b.negative_ && a.coefficient_ == b.coefficient_ && a.exponent_ == b.exponent_;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  if (a == b) return std::strong_ordering::equal;
  Decimal difference = a - b;
  return difference.isNegative() ? std::strong_ordering::less : std::strong_ordering::greater;
}

}  // namespace glossweave
