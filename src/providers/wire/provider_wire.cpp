#include "providers/wire/provider_wire.h"

#include <curl/curl.h>
#include <unicode/uchar.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>

#include "base/cancellation.h"
#include "base/unicode.h"

namespace glossweave {
namespace {

std::string lowercaseAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// The parts of a URL that decide its origin, read with libcurl's URL parser.
struct OriginParts {
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  std::optional<std::string> port;
  bool hasUserInfo = false;
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

std::optional<OriginParts> originParts(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  OriginParts parts;
  if (auto scheme = urlPart(url.get(), CURLUPART_SCHEME)) parts.scheme = lowercaseAscii(*scheme);
  if (auto host = urlPart(url.get(), CURLUPART_HOST)) parts.host = lowercaseAscii(*host);
  parts.port = urlPart(url.get(), CURLUPART_PORT);
  parts.hasUserInfo =
      urlPart(url.get(), CURLUPART_USER).has_value() || urlPart(url.get(), CURLUPART_PASSWORD).has_value();
  return parts;
}

bool isHttpDateWeekday(std::string_view name) {
  for (std::string_view day : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) {
    if (name == day) return true;
  }
  return false;
}

// "Wed, 21 Oct 2015 07:28:00 GMT": the HTTP date form of Retry-After.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() < 29 || !isHttpDateWeekday(text.substr(0, 3)) || text.substr(3, 2) != ", ") {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto day = number(5, 2);
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  auto year = number(12, 4);
  auto hour = number(17, 2);
  auto minute = number(20, 2);
  auto second = number(23, 2);
  if (text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' ||
      text[25] != ' ') {
    return std::nullopt;
  }
  std::string_view zone = text.substr(26);
  if (!day || month == 0 || !year || !hour || !minute || !second) return std::nullopt;
  if (zone != "GMT" && zone != "UTC") return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::sys_days(date)) + std::chrono::hours(*hour) +
         std::chrono::minutes(*minute) + std::chrono::seconds(*second);
}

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
  return parseHttpDate(*headerValue);
}

bool ProviderWire::sameOrigin(std::optional<std::string_view> candidate,
                              std::optional<std::string_view> reference) {
  if (!candidate || !reference) return false;
  auto first = originParts(*candidate);
  auto second = originParts(*reference);
  if (!first || !second) return false;
  if (first->scheme != second->scheme) return false;
  if (first->host != second->host) return false;
  if (first->port.value_or("443") != second->port.value_or("443")) return false;
  return !first->hasUserInfo;
}

std::exception_ptr ProviderWire::normalized(std::exception_ptr error) {
  if (isCancellation(error)) return std::make_exception_ptr(CancelledError());
  try {
    std::rethrow_exception(error);
  } catch (const ProviderFailure&) {
    return error;
  } catch (...) {
    return std::make_exception_ptr(ProviderFailure::plain(ProviderFailure::Kind::unavailable));
  }
}

}  // namespace glossweave

namespace glossweave {

Task<HTTPRequest> ProviderWire::authorizedRequest(std::string url, ApiKeyProvider apiKey) {
  co_await checkCancellation();
  std::string key = co_await apiKey();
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
