/*
 * Turns a failure reason into its two texts, using the enumerator's number as an index into
 * parallel tables, and reduces the event type to a fixed label on construction. For
 * oversizedFrame, number 2, what() gives "frame_size_limit" and localizedDescription() looks up
 * "stream.oversizedFrame".
 */
#include "providers/transport/stream_decoding_failure.h"

#include <algorithm>

#include "localization/l10n.h"

namespace glossweave {

namespace {
// Literals so that `what()` hands out pointers that never dangle; in the order of the reasons.
constexpr std::array<const char*, 9> kRawValues = {
    "unsupported_content_type",   "invalid_utf8_line",        "frame_size_limit",
    "invalid_event_json",         "non_object_event_json",    "missing_text_delta",
    "missing_completed_response", "invalid_completed_status", "result_size_limit",
};
// Must follow the order of StreamFailureReason too, as it is indexed by the same number.
constexpr std::array<const char*, 9> kDescriptionKeys = {
    "stream.unsupportedContentType",
    "stream.invalidUTF8",
    "stream.oversizedFrame",
    "stream.invalidJSON",
    "stream.nonObjectJSON",
    "stream.missingTextDelta",
    "stream.missingCompletedResponse",
    "stream.invalidCompletedStatus",
    "stream.oversizedResult",
};
// Compares sizes only; the order of the entries has to be kept by hand.
static_assert(kRawValues.size() == EnumRawValues<StreamFailureReason>::table.size());
}  // namespace

StreamDecodingFailure::StreamDecodingFailure(StreamFailureReason reason,
                                             std::optional<std::string_view> eventType)
    : reason_(reason), eventType_(label(eventType)) {}

// The returned view points at a static constant, never into the argument, so it outlives the
// caller's text. "response.completed" comes back as itself, "Response.Completed" as
// "unrecognized".
std::string_view StreamDecodingFailure::label(std::optional<std::string_view> eventType) {
  if (!eventType) return kAbsentLabel;
  auto found = std::find(kRecognizedEventTypes.begin(), kRecognizedEventTypes.end(), *eventType);
  return found != kRecognizedEventTypes.end() ? *found : kUnrecognizedLabel;
}

std::string StreamDecodingFailure::localizedDescription() const {
  return L10n::string(kDescriptionKeys[static_cast<std::size_t>(reason_)], "Errors");
}

const char* StreamDecodingFailure::what() const noexcept {
  return kRawValues[static_cast<std::size_t>(reason_)];
}

}  // namespace glossweave
