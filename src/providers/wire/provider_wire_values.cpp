// The JSON and identifier readers of ProviderWire: pure functions of their arguments.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/ascii.h"
#include "base/wire_date.h"
#include "providers/wire/provider_wire.h"

namespace glossweave {
namespace {

// Inclusive bound: an identifier of exactly 200 bytes passes and one of 201 is refused.
constexpr std::size_t kMaximumIdentifierBytes = 200;
constexpr std::size_t kMaximumDecimalLiteralBytes = 100;

// One byte outside this set makes safeIdentifier refuse the whole value; nothing is stripped or
// replaced.
bool isIdentifierByte(char c) {
  return ascii::isAlphanumeric(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

// Refuses texts that cannot be a real clock reading: too short, year zero, or an hour, minute or
// second out of range (so "24:00:00" and a leap second, which the date-time reader would take, are
// refused here in either letter case of the "T").
bool hasPlausibleClock(std::string_view text) {
  if (text.size() < 4 || text.starts_with("0000")) return false;
  // The length test comes first so that every index read below exists. "2024-05-01T24:00:00Z" has
  // its separators at 10, 13 and 16, reads hour 24 and is refused. A text of another shape, such
  // as "2024-05-01", skips the clock test and is left to the date readers.
  if (text.size() >= 19 && (text[10] == 'T' || text[10] == 't') && text[13] == ':' && text[16] == ':') {
    auto hour = ascii::fixedDigits(text, 11, 2);
    auto minute = ascii::fixedDigits(text, 14, 2);
    auto second = ascii::fixedDigits(text, 17, 2);
    if (!hour || !minute || !second) return false;
    if (*hour > 23 || *minute > 59 || *second > 59) return false;
  }
  return true;
}

}  // namespace

// Absent, empty, too long and badly spelled values all give nullopt, so a caller cannot tell them
// apart. A good value comes back as an owned copy, independent of the viewed bytes.
std::optional<std::string> ProviderWire::safeIdentifier(std::optional<std::string_view> value) {
  if (!value || value->empty() || value->size() > kMaximumIdentifierBytes) return std::nullopt;
  for (char c : *value) {
    if (!isIdentifierByte(c)) return std::nullopt;
  }
  return std::string(*value);
}

// Walks one cursor over sign, digits, point, digits and exponent. "-.5e3", "+7" and "5." pass,
// though JSON itself would not allow them; "", ".", "1e" and " 1" fail.
bool ProviderWire::isDecimalLiteral(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t integerDigits = 0;
  while (i < n && ascii::isDigit(text[i])) ++i, ++integerDigits;
  std::size_t fractionDigits = 0;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && ascii::isDigit(text[i])) ++i, ++fractionDigits;
  }
  if (integerDigits == 0 && fractionDigits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponentDigits = 0;
    while (i < n && ascii::isDigit(text[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  // Leftover bytes mean failure: "12abc" stops the cursor at 2, short of 5.
  return i == n;
}

// Expects a text isDecimalLiteral has passed. The scan ends at the exponent, whose digits say
// nothing about the value being zero: "0e5" is false, "0.001e-9" is true.
bool ProviderWire::hasNonzeroSignificand(std::string_view text) {
  for (char c : text) {
    if (c >= '1' && c <= '9') return true;
    if (c == 'e' || c == 'E') return false;
  }
  return false;
}

// Takes a JSON number or a string holding one. Both are brought to text first, so they meet the
// same length and grammar checks before Decimal::parse.
std::optional<Decimal> ProviderWire::decimal(const JsonValue& value) {
  if (value.isAbsentOrNull() || value.isBoolean()) return std::nullopt;
  std::string candidate;
  if (const std::string* text = value.string()) {
    candidate = *text;
  } else if (auto lexeme = value.numberText()) {
    candidate = std::move(*lexeme);
  } else {
    return std::nullopt;
  }
  if (candidate.size() > kMaximumDecimalLiteralBytes || !isDecimalLiteral(candidate)) return std::nullopt;
  auto parsed = Decimal::parse(candidate);
  if (!parsed) return std::nullopt;
  // A literal whose digits are not all zero but which reads as zero (a tiny exponent) is not a
  // number we can hold faithfully.
  if (parsed->isZero() && hasNonzeroSignificand(candidate)) return std::nullopt;
  return parsed;
}

// Reads whole numbers from 0 to the int64 maximum. JSON integers are converted directly;
// everything else goes through decimal, so "42" and 42.0 both give 42.
std::optional<std::int64_t> ProviderWire::integer(const JsonValue& value) {
  if (value.isBoolean()) return std::nullopt;
  if (const json::Json* raw = value.raw(); raw && raw->is_number_integer()) {
    // Unsigned values are read as uint64 first, because one above 9223372036854775807 must be
    // refused before the cast to a signed type.
    if (raw->is_number_unsigned()) {
      auto unsignedValue = raw->get<std::uint64_t>();
      if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(unsignedValue);
    }
    auto signedValue = raw->get<std::int64_t>();
    if (signedValue < 0) return std::nullopt;
    return signedValue;
  }
  auto number = decimal(value);
  if (!number || number->isNegative()) return std::nullopt;
  // The range is checked before toInt64 converts; the rounding test then refuses fractions, since
  // 1.5 changes when rounded to no places and 2.0 does not.
  if (*number > Decimal(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  if (number->rounded(0) != *number) return std::nullopt;
  return number->toInt64();
}

// An absent or null key is a normal nullopt, while a value that is present but unreadable throws.
std::optional<Decimal> ProviderWire::optionalNumber(const JsonValue& object, std::string_view key,
                                                    bool nonnegative, bool integerOnly) {
  JsonValue value = object[key];
  if (value.isAbsentOrNull()) return std::nullopt;
  auto number = decimal(value);
  if (!number) throw ProviderFailure::plain(ProviderFailure::Kind::invalidResponse);
  if (nonnegative && number->isNegative())
    throw ProviderFailure::plain(ProviderFailure::Kind::invalidResponse);
  // integer also refuses negatives and values beyond int64, so integerOnly implies both limits
  // even when nonnegative is false.
  if (integerOnly && !integer(value)) throw ProviderFailure::plain(ProviderFailure::Kind::invalidResponse);
  return number;
}

std::optional<std::chrono::system_clock::time_point> ProviderWire::date(const JsonValue& value) {
  const std::string* text = value.string();
  if (!text || !hasPlausibleClock(*text)) return std::nullopt;
  auto date = WireDate::internetDateTime(*text);
  if (!date) date = WireDate::fullDate(*text);
  // A date the clock cannot hold is as unreadable as any other: nothing, never a wrapped date.
  return date ? date->systemTime() : std::nullopt;
}

// Unlike date, this takes no date-only text, skips the clock test, and clamps a moment outside the
// clock's range instead of refusing it.
std::optional<std::chrono::system_clock::time_point> ProviderWire::internetDate(std::string_view text) {
  auto date = WireDate::internetDateTime(text);
  if (!date) return std::nullopt;
  return date->clampedSystemTime();
}

// The size is checked before any parsing. The returned value shares ownership of the parsed
// document, so it does not depend on `bytes` for its lifetime.
JsonValue ProviderWire::object(std::string_view bytes) {
  if (bytes.size() > kMaximumJsonBytes) throw ProviderFailure::plain(ProviderFailure::Kind::invalidResponse);
  auto document = json::Document::tryParse(bytes);
  if (!document || !document->root().is_object()) {
    throw ProviderFailure::plain(ProviderFailure::Kind::invalidResponse);
  }
  return JsonValue(std::make_shared<const json::Document>(std::move(*document)));
}

// A body that object refuses leaves root at its default, so the caller gets an empty JsonValue
// instead of a ProviderFailure.
JsonValue ProviderWire::errorObject(std::string_view body) {
  JsonValue root;
  try {
    root = object(body);
  } catch (const ProviderFailure&) {
  }
  return root["error"].isObject() ? root["error"] : JsonValue();
}

// A readable code in the body wins over the status: status 200 with code 429 gives 429. A missing,
// negative or fractional code falls back to the status, but one too large for int gives nullopt.
std::optional<int> ProviderWire::effectiveCode(int status, const JsonValue& error) {
  auto bodyCode = integer(error["code"]);
  if (!bodyCode) return status;
  return *bodyCode <= std::numeric_limits<int>::max() ? std::optional(static_cast<int>(*bodyCode))
                                                      : std::nullopt;
}

ProviderFailure::Kind ProviderWire::failureKind(int code) {
  using Kind = ProviderFailure::Kind;
  switch (code) {
    case 401:
      return Kind::authentication;
    case 402:
      return Kind::creditsExhausted;
    case 403:
      return Kind::permission;
    case 404:
      return Kind::modelUnavailable;
    case 408:
      return Kind::unavailable;
    case 429:
      return Kind::requestLimit;
    default:
      return code >= 500 && code <= 599 ? Kind::unavailable : Kind::invalidResponse;
  }
}

Allowance ProviderWire::allowance(std::string id, AllowanceUnit unit, AllowanceScope scope) {
  Allowance allowance;
  // The copy must come before the move on the next line, which empties `id` of its dependable
  // value.
  allowance.name = id;
  allowance.id = std::move(id);
  allowance.unit = unit;
  allowance.scope = scope;
  return allowance;
}

// An empty array passes; a single element that is not an object refuses the whole array.
void ProviderWire::requireArrayOfObjects(const JsonValue& value) {
  if (!value.isArray()) throw ProviderFailure::plain(ProviderFailure::Kind::invalidResponse);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value.at(i).isObject()) throw ProviderFailure::plain(ProviderFailure::Kind::invalidResponse);
  }
}

}  // namespace glossweave
