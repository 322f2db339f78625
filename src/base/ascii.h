#pragma once

// Byte tests and case mapping for the ASCII syntax of wire formats (header names, URL schemes,
// dates, hexadecimal escapes). Unlike <cctype> they never depend on the process locale, and bytes of
// 128 and above are never letters or digits.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace glossweave::ascii {

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

constexpr bool isLower(char c) {
  return c >= 'a' && c <= 'z';
}

constexpr bool isAlpha(char c) {
  return isUpper(c) || isLower(c);
}

constexpr bool isAlphanumeric(char c) {
  return isAlpha(c) || isDigit(c);
}

// The unreserved characters of a URL (RFC 3986): letters, digits and "-", ".", "_", "~".
constexpr bool isUnreserved(char c) {
  return isAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// White space as the C locale has it: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char toLower(char c) {
  return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only A-Z change; every other byte stays as it is.
inline std::string lowercased(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = toLower(c);
  return lowered;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

// The number written with exactly `count` decimal digits (at most 9) at `at`; nothing when the text
// is too short or one of those bytes is not a digit.
constexpr std::optional<int> fixedDigits(std::string_view text, std::size_t at, std::size_t count) {
  if (at > text.size() || count > text.size() - at) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!isDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace glossweave::ascii
