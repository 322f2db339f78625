#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace glossweave {

// String raw values of an enumeration. Each enumeration that has them specialises this template with
// `static constexpr std::array<std::pair<E, std::string_view>, N> table`, listing every case once in
// declaration order.
template <class E>
struct EnumRawValues;

// The raw value of `value` (its case name unless the type says otherwise).
template <class E>
constexpr std::string_view rawValue(E value) {
  for (const auto& [candidate, text] : EnumRawValues<E>::table) {
    if (candidate == value) return text;
  }
  return {};
}

// The case whose raw value is exactly `text` (case-sensitive), or nothing.
template <class E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  for (const auto& [candidate, raw] : EnumRawValues<E>::table) {
    if (raw == text) return candidate;
  }
  return std::nullopt;
}

// Every case, in declaration order.
template <class E>
constexpr auto allCases() {
  constexpr auto& table = EnumRawValues<E>::table;
  std::array<E, table.size()> cases{};
  for (std::size_t i = 0; i < table.size(); ++i) cases[i] = table[i].first;
  return cases;
}

}  // namespace glossweave
