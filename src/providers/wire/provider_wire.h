#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/decimal.h"
#include "base/task.h"
#include "core/domain/allowance.h"
#include "core/domain/provider_failure.h"
#include "providers/transport/http_request.h"
#include "providers/transport/http_response.h"
#include "providers/transport/translation_http_transport.h"
#include "providers/wire/json_value.h"

namespace glossweave {

// The wire rules that the API-key back-ends share: authorised requests, retry times and request
// identifiers from response headers, origin checks, error normalisation and defensive JSON readers.
// Every failure made here is a ProviderFailure with limit scope `unknown` and nothing else set.
// Stateless; every function may run on any thread.
class ProviderWire {
 public:
  ProviderWire() = delete;

  // Yields an API key or fails; called once per request.
  using ApiKeyProvider = std::function<Task<std::string>()>;
  // Maps a service's error answer (status, body or one event's data, the response head) to a failure.
  using FailureMapper =
      std::function<ProviderFailure(int status, std::string_view body, const HTTPResponse*)>;

  static constexpr std::size_t kMaximumApiKeyBytes = 16'384;
  static constexpr std::chrono::seconds kRequestTimeout{60};

  // A GET request for `url` carrying the key as bearer credential and accepting JSON. Checks for
  // cancellation before and after awaiting the key; the key's own failure passes unchanged; a key that
  // could break out of its header (see isAcceptableApiKey) is refused with `authentication` before any
  // request exists. Callers that post change the method, the body and "Accept" themselves.
  static Task<HTTPRequest> authorizedRequest(std::string url, ApiKeyProvider apiKey);

  // An authorised GET of `url` whose answer must come from the origin of `originReference`, carry a 2xx
  // status and be a JSON object without a non-null "error"; error answers go through `failure`.
  static Task<JsonValue> fetchObject(std::shared_ptr<TranslationHTTPTransport> transport, std::string url,
                                     ApiKeyProvider apiKey, std::string originReference,
                                     FailureMapper failure);

  // Runs `operation` and hands its error on in the form callers see (see normalized).
  template <typename T>
  static Task<T> normalizing(Task<T> operation) {
    std::exception_ptr error;
    try {
      co_return co_await std::move(operation);
    } catch (...) {
      error = std::current_exception();
    }
    std::rethrow_exception(normalized(error));
  }

  // The origin with every trailing "/" removed.
  static std::string withoutTrailingSlash(std::string origin);

  // The Retry-After time of a response (see retryAfter); nothing without a response or header.
  static std::optional<std::chrono::system_clock::time_point> retryAt(
      const HTTPResponse* response, std::chrono::system_clock::time_point now);
  // The response's "x-request-id" through safeIdentifier.
  static std::optional<std::string> requestID(const HTTPResponse* response);
  static constexpr std::size_t kMaximumJsonBytes = 8'388'608;
  // Retry-After values in seconds above this (365 days) are not taken as delays.
  static constexpr double kMaximumRetryAfterSeconds = 31'536'000;

  // The identifier when it has 1 to 200 bytes drawn from A-Z a-z 0-9 "-" "." "/" ":" "_", else nothing.
  // Never trimmed or repaired.
  static std::optional<std::string> safeIdentifier(std::optional<std::string_view> value);

  // Whether an API key may go into a request header: 1 to 16,384 bytes and no white space, line break
  // or control character anywhere (so it can never split or extend the header it is written into).
  static bool isAcceptableApiKey(std::string_view key);

  // The parsed body when it is a JSON object of at most 8 MiB; else `invalidResponse`.
  static JsonValue object(std::string_view bytes);
  // The "error" object of an error answer's body; empty when the body is no JSON object or has none.
  static JsonValue errorObject(std::string_view body);
  // The code an error answer stands for: an integer "code" of `error` overrides the status, and one too
  // large for any status leaves no code at all.
  static std::optional<int> effectiveCode(int status, const JsonValue& error);
  // Fails with `invalidResponse` unless `value` is an array whose every element is an object.
  static void requireArrayOfObjects(const JsonValue& value);
  // The failure an error code stands for where the service says no more: 401 `authentication`,
  // 402 `creditsExhausted`, 403 `permission`, 404 `modelUnavailable`, 408 and 5xx `unavailable`,
  // 429 `requestLimit`, anything else `invalidResponse`.
  static ProviderFailure::Kind failureKind(int code);
  // An allowance whose name is its identifier, with nothing measured yet.
  static Allowance allowance(std::string id, AllowanceUnit unit, AllowanceScope scope);

  // A number or a decimal string as an exact decimal; nothing for anything else (booleans, arrays,
  // literals over 100 bytes or not in plain decimal form, values too small to hold faithfully).
  static std::optional<Decimal> decimal(const JsonValue& value);
  // A non-negative whole number (42, "42", "4.2e1", 42.0); nothing otherwise.
  static std::optional<std::int64_t> integer(const JsonValue& value);
  // Absent or null gives nothing; a value that is not a number, or breaks the demands, is `invalidResponse`.
  static std::optional<Decimal> optionalNumber(const JsonValue& object, std::string_view key,
                                               bool nonnegative, bool integerOnly);
  // An RFC 3339 date and time (with or without fractional seconds) or a plain calendar date (midnight
  // UTC); nothing for any other value, an impossible clock reading (hour 24, a leap second, year 0000)
  // or a date the clock cannot hold.
  static std::optional<std::chrono::system_clock::time_point> date(const JsonValue& value);
  // An RFC 3339 date and time with or without fractional seconds; one beyond what the clock holds is
  // its first or last moment.
  static std::optional<std::chrono::system_clock::time_point> internetDate(std::string_view text);

  // A Retry-After value: seconds (0 to 365 days, fractions allowed) from `now`, or an HTTP date (which may
  // lie in the past; one beyond what the clock holds is its first or last moment). Nothing when absent
  // or unreadable.
  static std::optional<std::chrono::system_clock::time_point> retryAfter(
      std::optional<std::string_view> headerValue, std::chrono::system_clock::time_point now);

  // Whether `candidate` is on the origin of `reference`: same scheme and host (ignoring letter case), same
  // port in use (an absent port is the scheme's default: 443 for https, 80 for http) and no user
  // information in `candidate`.
  static bool sameOrigin(std::optional<std::string_view> candidate,
                         std::optional<std::string_view> reference);

  // The form every error leaves a back-end in: a cancellation stays a cancellation, a ProviderFailure is
  // kept, anything else (transport and JSON errors, stream failures) becomes `unavailable`.
  static std::exception_ptr normalized(std::exception_ptr error);

  // Literal and zero tests of the decimal reader, public for their own tests.
  static bool isDecimalLiteral(std::string_view text);
  static bool hasNonzeroSignificand(std::string_view text);
};

}  // namespace glossweave
