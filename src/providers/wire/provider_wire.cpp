#include "providers/wire/provider_wire.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <memory>

#include "base/cancellation.h"
#include "base/exception_as.h"
#include "base/secret_memory.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/wire_date.h"

namespace glossweave {
namespace {

// The whole text as a floating-point number: an optional sign, then decimal digits with an optional
// fraction and exponent, or "0x" and hexadecimal digits with an optional binary exponent. No white
// space. Read with std::from_chars, which ignores the process locale: a desktop session may well run
// with a decimal comma, and a header's "1.5" must still mean one and a half seconds.
std::optional<double> wholeTextAsDouble(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto format = std::chars_format::general;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    format = std::chars_format::hex;
    text.remove_prefix(2);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, format);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

bool ProviderWire::isAcceptableApiKey(std::string_view key) {
  if (key.empty() || key.size() > kMaximumApiKeyBytes || !unicode::isValidUtf8(key)) return false;
  std::size_t index = 0;
  while (index < key.size()) {
    char32_t c = unicode::decodeUtf8(key, index);
    if (unicode::isWhitespaceOrNewline(c)) return false;
    int8_t category = u_charType(static_cast<UChar32>(c));
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return false;
  }
  return true;
}

std::optional<std::chrono::system_clock::time_point> ProviderWire::retryAfter(
    std::optional<std::string_view> headerValue, std::chrono::system_clock::time_point now) {
  if (!headerValue) return std::nullopt;
  if (auto seconds = wholeTextAsDouble(*headerValue);
      seconds && std::isfinite(*seconds) && *seconds >= 0 && *seconds <= kMaximumRetryAfterSeconds) {
    auto delay = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(*seconds));
    return now + delay;
  }
  // A date outside the clock's span is taken as its first or last moment: a far-future date stays
  // in the future, a long-past one in the past.
  auto date = WireDate::httpDate(*headerValue);
  if (!date) return std::nullopt;
  return date->clampedSystemTime();
}

bool ProviderWire::sameOrigin(std::optional<std::string_view> candidate,
                              std::optional<std::string_view> reference) {
  if (!candidate || !reference) return false;
  auto first = parseURL(*candidate);
  auto second = parseURL(*reference);
  if (!first || !second || !first->sameOrigin(*second)) return false;
  return !first->user && !first->password;
}

std::exception_ptr ProviderWire::normalized(std::exception_ptr error) {
  if (isCancellation(error)) return std::make_exception_ptr(CancelledError());
  if (exceptionAs<ProviderFailure>(error)) return error;
  return std::make_exception_ptr(ProviderFailure::plain(ProviderFailure::Kind::unavailable));
}

}  // namespace glossweave

namespace glossweave {

Task<HTTPRequest> ProviderWire::authorizedRequest(std::string url, ApiKeyProvider apiKey) {
  co_await checkCancellation();
  std::string key = co_await apiKey();
  const ScopedSecretWipe wipeKey(key);
  co_await checkCancellation();
  if (!isAcceptableApiKey(key)) throw ProviderFailure::plain(ProviderFailure::Kind::authentication);
  HTTPRequest request(std::move(url));
  request.timeoutInterval = kRequestTimeout;
  request.setValue("Bearer " + key, "Authorization");
  request.setValue("application/json", "Accept");
  co_return request;
}

Task<JsonValue> ProviderWire::fetchObject(std::shared_ptr<TranslationHTTPTransport> transport,
                                          std::string url, ApiKeyProvider apiKey, std::string originReference,
                                          FailureMapper failure) {
  HTTPRequest request = co_await authorizedRequest(std::move(url), std::move(apiKey));
  HTTPDataResponse answer = co_await transport->data(request);
  co_await checkCancellation();
  if (!sameOrigin(answer.response.url, originReference)) {
    throw ProviderFailure::plain(ProviderFailure::Kind::invalidResponse);
  }
  if (answer.response.statusCode < 200 || answer.response.statusCode > 299) {
    throw failure(answer.response.statusCode, answer.body, &answer.response);
  }
  JsonValue body = object(answer.body);
  if (body.contains("error") && !body["error"].isNull()) {
    throw failure(answer.response.statusCode, answer.body, &answer.response);
  }
  co_return body;
}

std::string ProviderWire::withoutTrailingSlash(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::optional<std::chrono::system_clock::time_point> ProviderWire::retryAt(
    const HTTPResponse* response, std::chrono::system_clock::time_point now) {
  if (!response) return std::nullopt;
  auto value = response->value("Retry-After");
  if (!value) return std::nullopt;
  return retryAfter(*value, now);
}

std::optional<std::string> ProviderWire::requestID(const HTTPResponse* response) {
  if (!response) return std::nullopt;
  auto value = response->value("x-request-id");
  if (!value) return std::nullopt;
  return safeIdentifier(*value);
}

}  // namespace glossweave
