#pragma once

// What the usage section of a provider page shows, computed from the usage store's state. The window
// draws exactly these elements, in this order; an absent element is not drawn.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "connections/provider_kind.h"
#include "core/domain/usage_report.h"

namespace glossweave {

// The store fields the section reads.
struct UsageSectionInput {
  std::optional<UsageReport> report;
  std::optional<UsageReport> recentReport;
  bool isLoading = false;
  bool isStale = false;
  std::optional<std::string> errorMessage;
  std::optional<std::string> recentErrorMessage;
  ProviderKind kind = ProviderKind::chatGPT;
  // The provider descriptor's usage page, if it has one.
  std::optional<std::string> descriptorUsageURL;
  // The expanded flag of the details disclosure.
  bool showsUsage = false;
};

struct UsageMeterRow {
  std::string id;
  std::string nameAndScope;
  std::string value;
  friend bool operator==(const UsageMeterRow&, const UsageMeterRow&) = default;
};

struct UsageSectionContent {
  // Header: the status line, or (for an external-only report) a link to the report's page.
  std::string statusLine;
  std::optional<std::string> headerLinkURL;

  // The details disclosure, present for an available report; its content when expanded.
  bool showsDetails = false;
  std::vector<UsageMeterRow> rows;
  std::vector<std::string> resetLines;
  std::optional<std::string> delayedNote;
  std::string observedLine;
  std::optional<std::string> serviceLinkURL;  // "usage.open_service"

  // The recent-usage group (Ollama Cloud, details expanded).
  bool showsRecentGroup = false;
  std::vector<UsageMeterRow> recentRows;
  std::optional<std::string> recentDelayedNote;
  std::optional<std::string> recentObservedLine;

  std::optional<std::string> recentError;
  std::optional<std::string> bottomLinkURL;  // "usage.external" below everything
  std::optional<std::string> balanceError;
};

// True for an unsupported report or an available one without meters.
bool isUnmeasured(const std::optional<UsageReport>& report);

// `locale` formats the times (observation: time alone, short; reset: abbreviated date and short time).
UsageSectionContent usageSectionContent(const UsageSectionInput& input, const std::string& locale);

// The times as the section writes them, in the current time zone.
std::string formatObservationTime(std::chrono::system_clock::time_point time, const std::string& locale);
std::string formatResetTime(std::chrono::system_clock::time_point time, const std::string& locale);

// Whether the section, whose flag changed from `was` to `now`, asks for recent usage.
inline bool usageExpansionFetchesRecent(ProviderKind kind, bool was, bool now) {
  return kind == ProviderKind::ollamaCloud && !was && now;
}

}  // namespace glossweave
