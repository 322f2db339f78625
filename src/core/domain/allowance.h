#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/decimal.h"
#include "core/domain/raw_value.h"

namespace glossweave {

// The unit of a usage meter.
enum class AllowanceUnit { requests, usd, tokens, percent };

// What a usage meter belongs to.
enum class AllowanceScope { account, apiKey, team, unknown };

template <>
struct EnumRawValues<AllowanceUnit> {
  static constexpr std::array<std::pair<AllowanceUnit, std::string_view>, 4> table{{
      {AllowanceUnit::requests, "requests"},
      {AllowanceUnit::usd, "usd"},
      {AllowanceUnit::tokens, "tokens"},
      {AllowanceUnit::percent, "percent"},
  }};
};

template <>
struct EnumRawValues<AllowanceScope> {
  static constexpr std::array<std::pair<AllowanceScope, std::string_view>, 4> table{{
      {AllowanceScope::account, "account"},
      {AllowanceScope::apiKey, "apiKey"},
      {AllowanceScope::team, "team"},
      {AllowanceScope::unknown, "unknown"},
  }};
};

// One usage meter of an account or key.
struct Allowance {
  // Identifies the meter within a snapshot and selects its localised name.
  std::string id;
  // The service's or back-end's own name, shown when no localised name exists.
  std::string name;
  AllowanceUnit unit = AllowanceUnit::requests;
  AllowanceScope scope = AllowanceScope::unknown;
  std::optional<Decimal> used;
  std::optional<Decimal> limit;
  std::optional<Decimal> remaining;
  std::optional<std::chrono::system_clock::time_point> resetsAt;

  // "allowance.<id>" in table "Errors" for the meters the back-ends of this application make, else `name`.
  std::string localizedName() const;

  // Whether `id` is one of the meters whose name the application localises (exact, case-sensitive).
  static bool isOwnedMeterID(std::string_view id);

  friend bool operator==(const Allowance&, const Allowance&) = default;
};

}  // namespace glossweave
