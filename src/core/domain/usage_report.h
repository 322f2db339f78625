#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/domain/allowance.h"

namespace glossweave {

// The meters of one usage answer.
struct UsageSnapshot {
  // In the back-end's order.
  std::vector<Allowance> allowances;
  // When the back-end received the answer.
  std::chrono::system_clock::time_point observedAt;
  // The service's figures lag behind real use.
  bool isDelayed = false;
};

// A usage answer: figures, a page of the service that shows them, or nothing for this query.
class UsageReport {
 public:
  struct ExternalOnly {
    std::string url;
  };
  struct Unsupported {};
  enum class Kind { available, externalOnly, unsupported };

  static UsageReport available(UsageSnapshot snapshot) { return UsageReport(std::move(snapshot)); }
  static UsageReport externalOnly(std::string url) { return UsageReport(ExternalOnly{std::move(url)}); }
  static UsageReport unsupported() { return UsageReport(Unsupported{}); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The figures of an `available` report, else null.
  const UsageSnapshot* snapshot() const { return std::get_if<UsageSnapshot>(&value_); }
  // The page of an `externalOnly` report, else null.
  const std::string* externalURL() const {
    const auto* external = std::get_if<ExternalOnly>(&value_);
    return external ? &external->url : nullptr;
  }

 private:
  using Value = std::variant<UsageSnapshot, ExternalOnly, Unsupported>;
  explicit UsageReport(Value value) : value_(std::move(value)) {}
  Value value_;
};

}  // namespace glossweave
