#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/domain/provider_failure.h"
#include "providers/wire/json_value.h"

namespace glossweave {

// What one ChatGPT failure answer says: the status it came with, the service's error code and the request
// identifier, each identifier kept only when it is safe to carry.
struct ServiceFailure {
  std::optional<int> status;
  std::optional<std::string> code;
  std::optional<std::string> requestID;

  // Reads a failure body (a JSON object; its "error" object when there is one, else the body itself).
  // Never fails.
  static ServiceFailure parse(const JsonValue& body, std::optional<int> status,
                              std::optional<std::string_view> requestID);

  // 1 to 160 bytes of ASCII letters, digits, "-", ".", "_", "[" and "]"; nothing otherwise.
  static std::optional<std::string> safeIdentifier(std::optional<std::string_view> value);

  friend bool operator==(const ServiceFailure&, const ServiceFailure&) = default;
};

// Maps a ChatGPT failure to the back-ends' one error type: the service's own code first, then the status.
// The ChatGPT path reads no retry time.
class ChatGPTErrorMapper {
 public:
  ChatGPTErrorMapper() = delete;
  static ProviderFailure failure(const ServiceFailure& failure);
};

}  // namespace glossweave
