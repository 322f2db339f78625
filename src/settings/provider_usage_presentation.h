#pragma once

// The short texts of a provider's usage: the status line, one meter's figure and a meter's scope.
// Pure functions; numbers and money are written in the interface language's locale (L10n::locale).

#include <optional>
#include <string>

#include "base/decimal.h"
#include "core/domain/allowance.h"
#include "core/domain/usage_report.h"

namespace glossweave {

struct ProviderUsagePresentation {
  // A plain number with at most two fraction digits, the locale's grouping and separators.
  static std::string number(const Decimal& value);
  // A US-dollar amount with two to four fraction digits, whatever the locale's own currency.
  static std::string money(const Decimal& value);
  // The figure of one meter: what remains wins over what was used.
  static std::string value(const Allowance& allowance);
  static std::string scopeTitle(AllowanceScope scope);
  // One line about the first meter of an available report with meters; nothing otherwise.
  static std::optional<std::string> summary(const std::optional<UsageReport>& report);
  // The usage section's status line.
  static std::string status(const std::optional<UsageReport>& report, bool isLoading, bool isStale,
                            bool hasError);
};

}  // namespace glossweave
