#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/domain/localized_error.h"
#include "core/domain/raw_value.h"

namespace glossweave {

// The error of every back-end operation that fails at the service or on the wire.
class ProviderFailure : public LocalizedError {
 public:
  // The raw values are compared by other modules and are part of the interface.
  enum class Kind {
    authentication,
    permission,
    modelUnavailable,
    requestLimit,
    usageLimit,
    creditsExhausted,
    unavailable,
    invalidResponse,
    interrupted,
    incomplete,
    refused,
    invalidConfiguration,
  };

  // How far a limit reaches: one model, the whole connection, or unknown (not a limit, or not said).
  enum class LimitScope { model, connection, unknown };

  using TimePoint = std::chrono::system_clock::time_point;

  ProviderFailure(Kind kind, std::optional<TimePoint> retryAt, std::optional<std::string> requestID,
                  std::optional<int> status, LimitScope limitScope);

  // A failure the application raises itself: limit scope `unknown`, no retry time, request id or status.
  static ProviderFailure plain(Kind kind) {
    return ProviderFailure(kind, std::nullopt, std::nullopt, std::nullopt, LimitScope::unknown);
  }

  // An answer whose text grew past what is kept (2 MiB): `invalidResponse`, said as too long rather
  // than unreadable.
  static ProviderFailure textTooLong() {
    ProviderFailure failure = plain(Kind::invalidResponse);
    failure.textTooLong_ = true;
    return failure;
  }

  Kind kind() const { return kind_; }
  // Whether this is the textTooLong() failure.
  bool isTextTooLong() const { return textTooLong_; }
  LimitScope limitScope() const { return limitScope_; }
  // The earliest time at which the service accepts the request again.
  const std::optional<TimePoint>& retryAt() const { return retryAt_; }
  // The service's identifier of the failed request.
  const std::optional<std::string>& requestID() const { return requestID_; }
  // The HTTP status of the failed response.
  std::optional<int> status() const { return status_; }

  // True for the failures that send the user to the usage page.
  bool requiresUsageReview() const { return kind_ == Kind::usageLimit || kind_ == Kind::creditsExhausted; }

  // "provider.<kind>" in table "Errors"; the same text for every failure of one kind, except the
  // too-long answer's ("provider.textTooLong").
  std::string localizedDescription() const override;
  // The key of the description; never the service's own text.
  const char* what() const noexcept override;

  friend bool operator==(const ProviderFailure& a, const ProviderFailure& b) {
    return a.kind_ == b.kind_ && a.limitScope_ == b.limitScope_ && a.retryAt_ == b.retryAt_ &&
           a.requestID_ == b.requestID_ && a.status_ == b.status_ && a.textTooLong_ == b.textTooLong_;
  }

 private:
  Kind kind_;
  LimitScope limitScope_;
  std::optional<TimePoint> retryAt_;
  std::optional<std::string> requestID_;
  std::optional<int> status_;
  bool textTooLong_ = false;
};

template <>
struct EnumRawValues<ProviderFailure::Kind> {
  using K = ProviderFailure::Kind;
  static constexpr std::array<std::pair<K, std::string_view>, 12> table{{
      {K::authentication, "authentication"},
      {K::permission, "permission"},
      {K::modelUnavailable, "modelUnavailable"},
      {K::requestLimit, "requestLimit"},
      {K::usageLimit, "usageLimit"},
      {K::creditsExhausted, "creditsExhausted"},
      {K::unavailable, "unavailable"},
      {K::invalidResponse, "invalidResponse"},
      {K::interrupted, "interrupted"},
      {K::incomplete, "incomplete"},
      {K::refused, "refused"},
      {K::invalidConfiguration, "invalidConfiguration"},
  }};
};

template <>
struct EnumRawValues<ProviderFailure::LimitScope> {
  using S = ProviderFailure::LimitScope;
  static constexpr std::array<std::pair<S, std::string_view>, 3> table{{
      {S::model, "model"},
      {S::connection, "connection"},
      {S::unknown, "unknown"},
  }};
};

}  // namespace glossweave
