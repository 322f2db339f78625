#pragma once

#include <unicode/locid.h>

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace glossweave {

// One argument of a localised text: a string, a signed or unsigned integer, or a floating-point
// number.
using FormatArgument = std::variant<std::string, std::int64_t, std::uint64_t, double>;

template <typename T>
concept FormatCharacter = std::same_as<T, bool> || std::same_as<T, char> || std::same_as<T, signed char> ||
    std::same_as<T, unsigned char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

// What callers may pass: text, integers (not characters or bools, whose intent is unclear) and
// floating-point numbers.
template <typename T>
concept FormatArgumentSource = std::convertible_to<T, std::string_view> ||
                               (std::integral<std::remove_cvref_t<T>> &&
                                !FormatCharacter<std::remove_cvref_t<T>>) ||
                               std::floating_point<std::remove_cvref_t<T>>;

template <FormatArgumentSource T>
FormatArgument toFormatArgument(T&& value) {
  using Value = std::remove_cvref_t<T>;
  if constexpr (std::convertible_to<T, std::string_view>) {
    if constexpr (std::is_pointer_v<Value>) {  // arrays (literals) cannot be null
      if (value == nullptr) return FormatArgument(std::string());
    }
    return FormatArgument(std::in_place_type<std::string>, std::string_view(value));
  } else if constexpr (std::floating_point<Value>) {
    return FormatArgument(static_cast<double>(value));
  } else if constexpr (std::is_signed_v<Value>) {
    return FormatArgument(static_cast<std::int64_t>(value));
  } else {
    return FormatArgument(static_cast<std::uint64_t>(value));
  }
}

// Fills a printf-style text with arguments, numbers written in `locale`'s digits and decimal
// separator (no grouping, as printf). Placeholders:
//   %@ (string), %d %i (integer; with l, ll, q, z, j, t, h or hh before it), %u (non-negative
//   integer; same modifiers), %f and %.Nf (floating point or integer; six decimals by default),
//   %% (a percent sign), and the positional forms %n$@, %n$d, %n$.2f... (n counts from 1).
// Placeholders without a position take the arguments in order.
// A placeholder that cannot be filled — no such argument, an argument of the wrong kind (a string for
// a number, a number for a string, a fraction for an integer, a negative number for %u), a position
// of 0, or a conversion not listed above — stays in the text exactly as written; it never reads past
// the arguments.
std::string formatLocalized(std::string_view format, std::span<const FormatArgument> arguments,
                            const icu::Locale& locale);

}  // namespace glossweave
