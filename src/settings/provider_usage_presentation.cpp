#include "settings/provider_usage_presentation.h"

#include <unicode/numberformatter.h>

#include "localization/l10n.h"

namespace glossweave {
namespace {

std::string format(const icu::number::LocalizedNumberFormatter& formatter, const Decimal& value) {
  UErrorCode status = U_ZERO_ERROR;
  const std::string text = value.toString();
  const icu::number::FormattedNumber formatted = formatter.formatDecimal(text.c_str(), status);
  if (U_FAILURE(status)) return text;
  std::string result;
  formatted.toString(status).toUTF8String(result);
  return U_SUCCESS(status) ? result : text;
}

std::string text(const char* key) {
  return L10n::string(key);
}

}  // namespace

std::string ProviderUsagePresentation::number(const Decimal& value) {
  const auto formatter = icu::number::NumberFormatter::withLocale(L10n::locale())
                             .precision(icu::number::Precision::minMaxFraction(0, 2));
  return format(formatter, value);
}

std::string ProviderUsagePresentation::money(const Decimal& value) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::CurrencyUnit dollars(u"USD", status);
  const auto formatter = icu::number::NumberFormatter::withLocale(L10n::locale())
                             .unit(dollars)
                             .precision(icu::number::Precision::minMaxFraction(2, 4));
  return format(formatter, value);
}

std::string ProviderUsagePresentation::value(const Allowance& allowance) {
  if (!allowance.remaining) {
    if (!allowance.used) return text("common.unavailable");
    const Decimal& used = *allowance.used;
    switch (allowance.unit) {
      case AllowanceUnit::requests:
        return L10n::string("usage.requests_used", "Localizable", number(used));
      case AllowanceUnit::usd:
        return L10n::string("usage.money_used", "Localizable", money(used));
      case AllowanceUnit::tokens:
        return L10n::string("usage.tokens_used", "Localizable", number(used));
      case AllowanceUnit::percent:
        return L10n::string("usage.percent_used", "Localizable", number(used));
    }
    return text("common.unavailable");
  }
  const Decimal& remaining = *allowance.remaining;
  switch (allowance.unit) {
    case AllowanceUnit::requests:
      if (allowance.limit) {
        return L10n::string("usage.requests_remaining_limit", "Localizable", number(remaining),
                            number(*allowance.limit));
      }
      return L10n::string("usage.requests_remaining", "Localizable", number(remaining));
    case AllowanceUnit::usd:
      return L10n::string("usage.money_remaining", "Localizable", money(remaining));
    case AllowanceUnit::tokens:
      return L10n::string("usage.tokens_remaining", "Localizable", number(remaining));
    case AllowanceUnit::percent:
      return L10n::string("usage.percent_remaining", "Localizable", number(remaining));
  }
  return text("common.unavailable");
}

std::string ProviderUsagePresentation::scopeTitle(AllowanceScope scope) {
  switch (scope) {
    case AllowanceScope::account:
      return text("usage.scope.account");
    case AllowanceScope::apiKey:
      return text("usage.scope.api_key");
    case AllowanceScope::team:
      return text("usage.scope.team");
    case AllowanceScope::unknown:
      return text("usage.scope.unknown");
  }
  return text("usage.scope.unknown");
}

std::optional<std::string> ProviderUsagePresentation::summary(const std::optional<UsageReport>& report) {
  if (!report) return std::nullopt;
  const UsageSnapshot* snapshot = report->snapshot();
  if (!snapshot || snapshot->allowances.empty()) return std::nullopt;
  const Allowance& first = snapshot->allowances.front();
  if (first.unit == AllowanceUnit::requests) {
    return L10n::string("usage.scoped_summary", "Localizable", first.localizedName(), scopeTitle(first.scope),
                        value(first));
  }
  return L10n::string("usage.summary", "Localizable", first.localizedName(), value(first));
}

std::string ProviderUsagePresentation::status(const std::optional<UsageReport>& report, bool isLoading,
                                              bool isStale, bool hasError) {
  if (const std::optional<std::string> line = summary(report)) {
    if (!isStale && !hasError) return *line;
    return L10n::string("usage.previous_value", "Localizable", *line);
  }
  if (isLoading) return text("usage.checking");
  if (hasError) return text("usage.failed");
  if (!report) return text("usage.not_checked");
  switch (report->kind()) {
    case UsageReport::Kind::available:
      return text("usage.no_measurement");
    case UsageReport::Kind::externalOnly:
      return text("usage.external");
    case UsageReport::Kind::unsupported:
      return text("usage.unsupported");
  }
  return text("usage.not_checked");
}

}  // namespace glossweave
