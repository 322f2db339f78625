#include "localization/localized_format.h"

#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/ascii.h"

namespace glossweave {

namespace {

namespace number = icu::number;

// Beyond this many decimals a placeholder is taken as a mistake rather than a request for a very
// long text.
constexpr std::uint32_t kMaximumPrecision = 100;
// Positions past this cannot name an argument any caller passes.
constexpr std::uint32_t kMaximumPosition = 1000;

enum class Conversion { string, signedInteger, unsignedInteger, floatingPoint };

struct Placeholder {
  std::optional<std::size_t> position;  // zero-based, for "%n$"
  std::optional<std::uint32_t> precision;
  Conversion conversion = Conversion::string;
  std::size_t end = 0;  // one past the conversion character
};

// Reads decimal digits at `index`; nothing when there are none or the value exceeds `limit`.
std::optional<std::uint32_t> readNumber(std::string_view text, std::size_t& index, std::uint32_t limit) {
  auto start = index;
  std::uint64_t value = 0;
  while (index < text.size() && ascii::isDigit(text[index])) {
    value = value * 10 + static_cast<std::uint64_t>(text[index] - '0');
    if (value > limit) value = limit + 1ULL;  // keeps consuming digits without overflowing
    ++index;
  }
  if (index == start || value > limit) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Parses the placeholder that starts with the "%" at `start` (not "%%"); nothing when it is not one
// of the supported forms.
std::optional<Placeholder> parsePlaceholder(std::string_view text, std::size_t start) {
  Placeholder placeholder;
  std::size_t index = start + 1;

  // "%n$": a position. Digits without "$" would be a field width, which is not supported.
  if (index < text.size() && ascii::isDigit(text[index])) {
    auto position = readNumber(text, index, kMaximumPosition);
    if (!position || *position == 0 || index >= text.size() || text[index] != '$') return std::nullopt;
    placeholder.position = *position - 1;
    ++index;
  }
  if (index < text.size() && text[index] == '.') {
    ++index;
    // "%.f" means no decimals, as in printf.
    if (index < text.size() && ascii::isDigit(text[index])) {
      auto precision = readNumber(text, index, kMaximumPrecision);
      if (!precision) return std::nullopt;
      placeholder.precision = *precision;
    } else {
      placeholder.precision = 0;
    }
  }
  auto modifiers = index;
  while (index < text.size() && std::string_view("hlqzjtL").find(text[index]) != std::string_view::npos &&
         index - modifiers < 2) {
    ++index;
  }
  std::string_view modifier = text.substr(modifiers, index - modifiers);
  static constexpr std::string_view kIntegerModifiers[] = {"", "h", "hh", "l", "ll", "q", "z", "j", "t"};
  bool integerModifier = std::ranges::find(kIntegerModifiers, modifier) != std::end(kIntegerModifiers);
  if (index >= text.size()) return std::nullopt;

  switch (text[index]) {
    case '@':
      if (!modifier.empty() || placeholder.precision) return std::nullopt;
      placeholder.conversion = Conversion::string;
      break;
    case 'd':
    case 'i':
      if (!integerModifier || placeholder.precision) return std::nullopt;
      placeholder.conversion = Conversion::signedInteger;
      break;
    case 'u':
      if (!integerModifier || placeholder.precision) return std::nullopt;
      placeholder.conversion = Conversion::unsignedInteger;
      break;
    case 'f':
      if (!(modifier.empty() || modifier == "l" || modifier == "L")) return std::nullopt;
      placeholder.conversion = Conversion::floatingPoint;
      break;
    default:
      return std::nullopt;
  }
  placeholder.end = index + 1;
  return placeholder;
}

std::optional<std::string> toUtf8(const number::FormattedNumber& formatted, UErrorCode& status) {
  auto text = formatted.toString(status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string result;
  text.toUTF8String(result);
  return result;
}

class NumberWriter {
 public:
  explicit NumberWriter(const icu::Locale& locale)
      : base_(number::NumberFormatter::withLocale(locale).grouping(UNUM_GROUPING_OFF)) {}

  std::optional<std::string> integer(std::int64_t value) const {
    UErrorCode status = U_ZERO_ERROR;
    auto formatted = base_.precision(number::Precision::integer()).formatInt(value, status);
    if (U_FAILURE(status)) return std::nullopt;
    return toUtf8(formatted, status);
  }

  std::optional<std::string> integer(std::uint64_t value) const {
    UErrorCode status = U_ZERO_ERROR;
    auto digits = std::to_string(value);
    auto formatted =
        base_.precision(number::Precision::integer())
            .formatDecimal(icu::StringPiece(digits.data(), static_cast<int32_t>(digits.size())), status);
    if (U_FAILURE(status)) return std::nullopt;
    return toUtf8(formatted, status);
  }

  std::optional<std::string> floatingPoint(double value, std::uint32_t precision) const {
    UErrorCode status = U_ZERO_ERROR;
    auto formatted = base_.precision(number::Precision::fixedFraction(static_cast<int32_t>(precision)))
                         .formatDouble(value, status);
    if (U_FAILURE(status)) return std::nullopt;
    return toUtf8(formatted, status);
  }

 private:
  number::LocalizedNumberFormatter base_;
};

// The text of one placeholder filled with `argument`, or nothing when the argument does not fit.
std::optional<std::string> fill(const Placeholder& placeholder, const FormatArgument& argument,
                                const NumberWriter& numbers) {
  switch (placeholder.conversion) {
    case Conversion::string:
      if (const auto* text = std::get_if<std::string>(&argument)) return *text;
      return std::nullopt;
    case Conversion::signedInteger:
      if (const auto* value = std::get_if<std::int64_t>(&argument)) return numbers.integer(*value);
      if (const auto* value = std::get_if<std::uint64_t>(&argument)) return numbers.integer(*value);
      return std::nullopt;
    case Conversion::unsignedInteger:
      if (const auto* value = std::get_if<std::int64_t>(&argument); value && *value >= 0) {
        return numbers.integer(*value);
      }
      if (const auto* value = std::get_if<std::uint64_t>(&argument)) return numbers.integer(*value);
      return std::nullopt;
    case Conversion::floatingPoint: {
      auto precision = placeholder.precision.value_or(6);
      if (const auto* value = std::get_if<double>(&argument)) return numbers.floatingPoint(*value, precision);
      if (const auto* value = std::get_if<std::int64_t>(&argument)) {
        return numbers.floatingPoint(static_cast<double>(*value), precision);
      }
      if (const auto* value = std::get_if<std::uint64_t>(&argument)) {
        return numbers.floatingPoint(static_cast<double>(*value), precision);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string formatLocalized(std::string_view format, std::span<const FormatArgument> arguments,
                            const icu::Locale& locale) {
  std::optional<NumberWriter> numbers;
  std::string result;
  result.reserve(format.size());
  std::size_t nextArgument = 0;
  std::size_t index = 0;
  while (index < format.size()) {
    auto percent = format.find('%', index);
    if (percent == std::string_view::npos) {
      result.append(format.substr(index));
      break;
    }
    result.append(format.substr(index, percent - index));
    if (percent + 1 < format.size() && format[percent + 1] == '%') {
      result += '%';
      index = percent + 2;
      continue;
    }
    auto placeholder = parsePlaceholder(format, percent);
    if (!placeholder) {
      // Not a placeholder this formatter knows: the "%" and what follows stay as written.
      result += '%';
      index = percent + 1;
      continue;
    }
    // A placeholder without a position takes the next argument even when it cannot use it, so that
    // the ones after it still get the arguments meant for them.
    auto position = placeholder->position ? *placeholder->position : nextArgument++;
    std::optional<std::string> filled;
    if (position < arguments.size()) {
      if (!numbers) numbers.emplace(locale);
      filled = fill(*placeholder, arguments[position], *numbers);
    }
    result.append(filled ? *filled : format.substr(percent, placeholder->end - percent));
    index = placeholder->end;
  }
  return result;
}

}  // namespace glossweave
