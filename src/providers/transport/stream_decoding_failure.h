#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/domain/localized_error.h"
#include "core/domain/raw_value.h"

namespace glossweave {

// Why a streamed answer was refused. The raw values differ from the case names.
enum class StreamFailureReason {
  unsupportedContentType,
  invalidUTF8,
  oversizedFrame,
  invalidJSON,
  nonObjectJSON,
  missingTextDelta,
  missingCompletedResponse,
  invalidCompletedStatus,
  oversizedResult,
};

template <>
struct EnumRawValues<StreamFailureReason> {
  using R = StreamFailureReason;
  static constexpr std::array<std::pair<R, std::string_view>, 9> table{{
      {R::unsupportedContentType, "unsupported_content_type"},
      {R::invalidUTF8, "invalid_utf8_line"},
      {R::oversizedFrame, "frame_size_limit"},
      {R::invalidJSON, "invalid_event_json"},
      {R::nonObjectJSON, "non_object_event_json"},
      {R::missingTextDelta, "missing_text_delta"},
      {R::missingCompletedResponse, "missing_completed_response"},
      {R::invalidCompletedStatus, "invalid_completed_status"},
      {R::oversizedResult, "result_size_limit"},
  }};
};

// The error of a malformed provider stream: the reason and the event type it concerns, reduced to a
// label so that no text chosen by the server is carried around.
class StreamDecodingFailure : public LocalizedError {
 public:
  // The Responses-API event types that are kept as labels; any other type is "unrecognized".
  static constexpr std::array<std::string_view, 19> kRecognizedEventTypes{
      "response.created",
      "response.queued",
      "response.in_progress",
      "response.output_item.added",
      "response.output_item.done",
      "response.content_part.added",
      "response.content_part.done",
      "response.output_text.delta",
      "response.output_text.done",
      "response.reasoning_text.delta",
      "response.reasoning_text.done",
      "response.reasoning_summary_text.delta",
      "response.reasoning_summary_text.done",
      "response.refusal.delta",
      "response.refusal.done",
      "response.completed",
      "response.failed",
      "response.incomplete",
      "error",
  };
  static constexpr std::string_view kUnrecognizedLabel = "unrecognized";
  static constexpr std::string_view kAbsentLabel = "absent";

  // `eventType` is the type or event name the failure concerns, or nothing when none is known.
  explicit StreamDecodingFailure(StreamFailureReason reason,
                                 std::optional<std::string_view> eventType = std::nullopt);

  // The label of a type or name: itself when recognised (exact, case-sensitive), else "unrecognized";
  // "absent" for no type.
  static std::string_view label(std::optional<std::string_view> eventType);

  StreamFailureReason reason() const { return reason_; }
  const std::string& eventType() const { return eventType_; }

  // "stream.<reason>" in table "Errors".
  std::string localizedDescription() const override;
  // The reason's raw value.
  const char* what() const noexcept override;

  friend bool operator==(const StreamDecodingFailure& a, const StreamDecodingFailure& b) {
    return a.reason_ == b.reason_ && a.eventType_ == b.eventType_;
  }

 private:
  StreamFailureReason reason_;
  std::string eventType_;
};

}  // namespace glossweave
