/*
 * Turns a usage report, its loading flags and its error texts into the finished strings, rows and
 * links of a provider's usage section. usageSectionContent keeps no state: it chooses the header,
 * then fills the details from the report's snapshot, then the recent group, and last the errors
 * and the bottom link. The main and the recent snapshot share one row builder, and times are
 * written by ICU in the locale passed in. A part whose condition fails stays at its default value.
 */
#include "settings/usage_section_model.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/udat.h>

#include <memory>

#include "localization/l10n.h"
#include "settings/provider_usage_presentation.h"

namespace glossweave {
namespace {

std::string formatTime(std::chrono::system_clock::time_point time, const std::string& locale,
                       icu::DateFormat::EStyle dateStyle) {
  const icu::Locale icuLocale(locale.c_str());
  std::unique_ptr<icu::DateFormat> formatter(
      dateStyle == icu::DateFormat::kNone
          ? icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icuLocale)
          : icu::DateFormat::createDateTimeInstance(dateStyle, icu::DateFormat::kShort, icuLocale));
  // ICU can fail to make a format for a locale; the caller then puts an empty time into its
  // sentence.
  if (!formatter) return {};
  // UDate counts milliseconds since the Unix epoch as a double, so 1.5 seconds after it becomes
  // 1500.
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  icu::UnicodeString text;
  formatter->format(static_cast<UDate>(milliseconds), text);
  std::string result;
  text.toUTF8String(result);
  return result;
}

std::vector<UsageMeterRow> meterRows(const UsageSnapshot& snapshot) {
  std::vector<UsageMeterRow> rows;
  for (const Allowance& allowance : snapshot.allowances) {
    rows.push_back({allowance.id,
                    L10n::string("usage.name_scope", "Localizable", allowance.localizedName(),
                                 ProviderUsagePresentation::scopeTitle(allowance.scope)),
                    ProviderUsagePresentation::value(allowance)});
  }
  return rows;
}

}  // namespace

std::string formatObservationTime(std::chrono::system_clock::time_point time, const std::string& locale) {
  return formatTime(time, locale, icu::DateFormat::kNone);
}

std::string formatResetTime(std::chrono::system_clock::time_point time, const std::string& locale) {
  return formatTime(time, locale, icu::DateFormat::kMedium);
}

// No report at all gives false, so the bottom link's condition tests for that case separately.
bool isUnmeasured(const std::optional<UsageReport>& report) {
  if (!report) return false;
  if (report->kind() == UsageReport::Kind::unsupported) return true;
  const UsageSnapshot* snapshot = report->snapshot();
  return snapshot && snapshot->allowances.empty();
}

UsageSectionContent usageSectionContent(const UsageSectionInput& input, const std::string& locale) {
  UsageSectionContent content;
  // An external link replaces the status line, which then stays empty even while loading or after
  // an error.
  if (input.report && input.report->externalURL()) {
    content.headerLinkURL = *input.report->externalURL();
  } else {
    content.statusLine = ProviderUsagePresentation::status(input.report, input.isLoading, input.isStale,
                                                           input.errorMessage.has_value());
  }
  if (const UsageSnapshot* snapshot = input.report ? input.report->snapshot() : nullptr) {
    content.showsDetails = true;
    content.rows = meterRows(*snapshot);
    for (const Allowance& allowance : snapshot->allowances) {
      // Only allowances with a reset time give a line, so resetLines can be shorter than rows:
      // three meters of which one resets give three rows and one line. Don't pair the two by
      // index.
      if (!allowance.resetsAt) continue;
      content.resetLines.push_back(L10n::string("usage.reset_at", "Localizable", allowance.localizedName(),
                                                formatResetTime(*allowance.resetsAt, locale)));
    }
    if (snapshot->isDelayed) content.delayedNote = L10n::string("usage.delayed");
    content.observedLine =
        L10n::string("usage.observed_at", "Localizable", formatObservationTime(snapshot->observedAt, locale));
    content.serviceLinkURL = input.descriptorUsageURL;
  }
  // The group is switched on before the recent report is looked at, so it is present, without
  // rows, while there is none.
  if (input.kind == ProviderKind::ollamaCloud && input.showsUsage) {
    content.showsRecentGroup = true;
    if (const UsageSnapshot* recent = input.recentReport ? input.recentReport->snapshot() : nullptr) {
      content.recentRows = meterRows(*recent);
      if (recent->isDelayed) content.recentDelayedNote = L10n::string("usage.recent_delayed");
      content.recentObservedLine = L10n::string("usage.recent_observed_at", "Localizable",
                                                formatObservationTime(recent->observedAt, locale));
    }
  }
  // This depends on the expanded flag alone, not on the provider kind as the group above does.
  if (input.showsUsage) content.recentError = input.recentErrorMessage;
  if ((!input.report || isUnmeasured(input.report)) && input.descriptorUsageURL) {
    content.bottomLinkURL = input.descriptorUsageURL;
  }
  content.balanceError = input.errorMessage;
  return content;
}

}  // namespace glossweave
