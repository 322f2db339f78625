/*
 * Turns a ChatGPT error answer into the shared ProviderFailure in two steps. ServiceFailure::parse
 * gathers the status, the error code and the request identifier, passing both strings through
 * safeIdentifier. ChatGPTErrorMapper::failure then looks the code up in a fixed table and falls
 * back to the HTTP status when the code is missing or not listed. A code that safeIdentifier
 * rejects is lost at the first step, so the status alone decides the kind.
 */
#include "providers/chatgpt/service_failure.h"

#include <array>
#include <utility>

#include "base/ascii.h"

namespace glossweave {
namespace {

using Kind = ProviderFailure::Kind;

constexpr std::size_t kMaximumIdentifierBytes = 160;

constexpr std::array<std::pair<std::string_view, Kind>, 10> kServiceCodes{{
    {"subscription_sharing_user_not_eligible", Kind::permission},
    {"chatpass_v2_scope_not_authorized", Kind::permission},
    {"chatpass_v2_invalid_authorization_context", Kind::permission},
    {"subscription_sharing_usage_limit_exceeded", Kind::usageLimit},
    {"subscription_sharing_usage_unavailable", Kind::unavailable},
    {"subscription_sharing_user_unavailable", Kind::unavailable},
    {"subscription_sharing_unsupported_capability", Kind::invalidConfiguration},
    {"subscription_sharing_route_not_supported", Kind::invalidConfiguration},
    {"subscription_sharing_invalid_user", Kind::authentication},
    {"model_not_found", Kind::modelUnavailable},
}};

// Used when no listed code matched. A missing status, or one outside the cases and the 5xx range,
// reads as invalidConfiguration: 503 gives unavailable, 418 gives invalidConfiguration.
Kind kindForStatus(std::optional<int> status) {
  if (!status) return Kind::invalidConfiguration;
  switch (*status) {
    case 401:
      return Kind::authentication;
    case 402:
      return Kind::creditsExhausted;
    case 403:
      return Kind::permission;
    case 404:
      return Kind::modelUnavailable;
    case 429:
      return Kind::requestLimit;
    default:
      if (*status >= 500 && *status <= 599) return Kind::unavailable;
      return Kind::invalidConfiguration;
  }
}

}  // namespace

// One disallowed byte or an excess length rejects the whole value; nothing is trimmed or replaced,
// so "req_1 a" yields nothing because of its space.
std::optional<std::string> ServiceFailure::safeIdentifier(std::optional<std::string_view> value) {
  if (!value || value->empty() || value->size() > kMaximumIdentifierBytes) return std::nullopt;
  for (char c : *value) {
    bool allowed = ascii::isAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '[' || c == ']';
    if (!allowed) return std::nullopt;
  }
  return std::string(*value);
}

ServiceFailure ServiceFailure::parse(const JsonValue& body, std::optional<int> status,
                                     std::optional<std::string_view> requestID) {
  JsonValue error = body["error"].isObject() ? body["error"] : body;
  ServiceFailure failure;
  if (const std::string* code = error["code"].string()) failure.code = safeIdentifier(*code);
  failure.requestID = safeIdentifier(requestID);
  failure.status = status;
  return failure;
}

ProviderFailure ChatGPTErrorMapper::failure(const ServiceFailure& failure) {
  std::optional<Kind> kind;
  if (failure.code) {
    for (const auto& [code, codeKind] : kServiceCodes) {
      if (*failure.code == code) kind = codeKind;
    }
  }
  // A listed code outranks the status: "subscription_sharing_usage_limit_exceeded" sent with 429
  // gives usageLimit and connection scope, while 429 with an unlisted code gives requestLimit and
  // unknown scope.
  Kind resolved = kind.value_or(kindForStatus(failure.status));
  auto scope = resolved == Kind::usageLimit ? ProviderFailure::LimitScope::connection
                                            : ProviderFailure::LimitScope::unknown;
  return ProviderFailure(resolved, std::nullopt, failure.requestID, failure.status, scope);
}

}  // namespace glossweave
