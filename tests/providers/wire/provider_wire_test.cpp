#include "providers/wire/provider_wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/cancellation.h"
#include "base/manual_executor.h"
#include "core/domain/translation_error.h"
#include "providers/transport/http_transport_error.h"
#include "providers/wire/provider_test_support.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using testing::failureKind;
using testing::parseJson;
using Kind = ProviderFailure::Kind;
using SystemTime = std::chrono::system_clock::time_point;

SystemTime utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0) {
  return SystemTime(std::chrono::sys_days(std::chrono::year(year) / month / day)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second);
}

// The value of `key` in a one-member object, as a reader sees it.
JsonValue member(std::string_view json) {
  return parseJson(json)["v"];
}

TEST(ProviderWireTest, DecimalReadsNumbersAndDecimalStringsExactly) {
  struct Case {
    const char* json;
    std::optional<const char*> expected;
  };
  const Case cases[] = {
      {R"({"v": "0.1"})", "0.1"},
      {R"({"v": "1e3"})", "1000"},
      {R"({"v": "-2"})", "-2"},
      {R"({"v": 0.000003})", "0.000003"},
      {R"({"v": 2.50})", "2.5"},
      {R"({"v": "0e5"})", "0"},
      {R"({"v": " 1"})", std::nullopt},
      {R"({"v": "0x10"})", std::nullopt},
      {R"({"v": "NaN"})", std::nullopt},
      {R"({"v": true})", std::nullopt},
      {R"({"v": null})", std::nullopt},
      {R"({"v": [1]})", std::nullopt},
      {R"({"v": "1e-999"})", std::nullopt},  // not zero on the wire, but too small to hold
  };
  for (const Case& c : cases) {
    auto value = ProviderWire::decimal(member(c.json));
    if (c.expected) {
      ASSERT_TRUE(value) << c.json;
      EXPECT_EQ(value->toString(), *c.expected) << c.json;
    } else {
      EXPECT_FALSE(value) << c.json;
    }
  }
  EXPECT_FALSE(ProviderWire::decimal(JsonValue()));
  std::string longLiteral = "1." + std::string(99, '0');  // 101 bytes
  EXPECT_FALSE(ProviderWire::decimal(member(R"({"v": ")" + longLiteral + R"("})")));
}

TEST(ProviderWireTest, DecimalLiteralGrammar) {
  for (const char* text : {"1", "-1.5", "+.5", "1.", "1e5", "1E-7", "1.e2", "0.000"}) {
    EXPECT_TRUE(ProviderWire::isDecimalLiteral(text)) << text;
  }
  for (const char* text : {"", ".", "+", "1e", "1e+", "12a", "1.2.3", ".e1"}) {
    EXPECT_FALSE(ProviderWire::isDecimalLiteral(text)) << text;
  }
}

TEST(ProviderWireTest, IntegerAcceptsOnlyNonNegativeWholeNumbers) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {R"({"v": 7})", 7},
      {R"({"v": "7.0"})", 7},
      {R"({"v": "42"})", 42},
      {R"({"v": "4.2e1"})", 42},
      {R"({"v": 42.0})", 42},
      {R"({"v": 9223372036854775807})", 9223372036854775807},
      {R"({"v": 7.5})", std::nullopt},
      {R"({"v": "42.5"})", std::nullopt},
      {R"({"v": -7})", std::nullopt},
      {R"({"v": true})", std::nullopt},
      {R"({"v": 9223372036854775808})", std::nullopt},
      {R"({"v": "9223372036854775808"})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ProviderWire::integer(member(c.json)), c.expected) << c.json;
}

TEST(ProviderWireTest, OptionalNumberFailsOnlyForPresentUnreadableValues) {
  JsonValue object = parseJson(R"({"a": null, "b": "x", "c": -1, "d": 1.5, "e": 3})");
  EXPECT_FALSE(ProviderWire::optionalNumber(object, "missing", true, true));
  EXPECT_FALSE(ProviderWire::optionalNumber(object, "a", true, true));
  EXPECT_EQ(failureKind(errorOf([&] { ProviderWire::optionalNumber(object, "b", false, false); })),
            Kind::invalidResponse);
  EXPECT_EQ(failureKind(errorOf([&] { ProviderWire::optionalNumber(object, "c", true, false); })),
            Kind::invalidResponse);
  EXPECT_EQ(ProviderWire::optionalNumber(object, "c", false, false), Decimal(-1));
  EXPECT_EQ(failureKind(errorOf([&] { ProviderWire::optionalNumber(object, "d", false, true); })),
            Kind::invalidResponse);
  EXPECT_EQ(ProviderWire::optionalNumber(object, "e", true, true), Decimal(3));
}

TEST(ProviderWireTest, DateReadsInternetAndCalendarForms) {
  EXPECT_EQ(ProviderWire::date(member(R"({"v": "2025-03-01T10:20:30Z"})")), utc(2025, 3, 1, 10, 20, 30));
  EXPECT_EQ(ProviderWire::date(member(R"({"v": "2025-03-01T10:20:30.123Z"})")),
            utc(2025, 3, 1, 10, 20, 30) + 123ms);
  EXPECT_EQ(ProviderWire::date(member(R"({"v": "2025-03-01T12:20:30+02:00"})")), utc(2025, 3, 1, 10, 20, 30));
  EXPECT_EQ(ProviderWire::date(member(R"({"v": "2025-03-01"})")), utc(2025, 3, 1));
  EXPECT_EQ(ProviderWire::date(member(R"({"v": "2025-03-01t10:20:30z"})")), utc(2025, 3, 1, 10, 20, 30));
  for (const char* json : {R"({"v": "2025-02-30"})", R"({"v": "0000-01-01T00:00:00Z"})",
                           R"({"v": "2025-03-01t23:59:60z"})", R"({"v": "2025-03-01t24:00:00Z"})",
                           R"({"v": "2025-03-01T24:00:00Z"})", R"({"v": "2025-03-01T23:59:60Z"})",
                           R"({"v": "2025-3-1"})", R"({"v": 1700000000})", R"({"v": "yesterday"})"}) {
    EXPECT_FALSE(ProviderWire::date(member(json))) << json;
  }
}

TEST(ProviderWireTest, RetryAfterTakesSecondsOrAnHttpDate) {
  const SystemTime now = utc(2026, 1, 1);
  EXPECT_EQ(ProviderWire::retryAfter("120", now), now + 120s);
  EXPECT_EQ(ProviderWire::retryAfter("0", now), now);
  EXPECT_EQ(ProviderWire::retryAfter("-0", now), now);
  EXPECT_EQ(ProviderWire::retryAfter("1.5", now), now + 1500ms);
  EXPECT_EQ(ProviderWire::retryAfter("31536000", now), now + 31536000s);
  EXPECT_FALSE(ProviderWire::retryAfter("31536001", now));
  EXPECT_FALSE(ProviderWire::retryAfter("-1", now));
  EXPECT_FALSE(ProviderWire::retryAfter("soon", now));
  EXPECT_FALSE(ProviderWire::retryAfter(" 5", now));
  EXPECT_FALSE(ProviderWire::retryAfter("5 ", now));
  EXPECT_FALSE(ProviderWire::retryAfter("inf", now));
  EXPECT_FALSE(ProviderWire::retryAfter("1,5", now));
  // The number reader's other forms: a sign, an exponent, hexadecimal.
  EXPECT_EQ(ProviderWire::retryAfter("+5", now), now + 5s);
  EXPECT_EQ(ProviderWire::retryAfter("1e2", now), now + 100s);
  EXPECT_EQ(ProviderWire::retryAfter("0x1E", now), now + 30s);
  EXPECT_FALSE(ProviderWire::retryAfter(std::nullopt, now));
  // A date in the past is still the date.
  EXPECT_EQ(ProviderWire::retryAfter("Wed, 21 Oct 2015 07:28:00 GMT", now), utc(2015, 10, 21, 7, 28, 0));

  HTTPResponse response;
  response.headers.set("retry-after", "30");
  EXPECT_EQ(ProviderWire::retryAt(&response, now), now + 30s);
  EXPECT_FALSE(ProviderWire::retryAt(nullptr, now));
}

// The clock holds 1677-09-21 to 2262-04-11. A reset or expiry date outside it is no date; a retry time
// outside it stays on its side of now (the clock's first or last moment), never wrapping round.
TEST(ProviderWireTest, DatesBeyondTheClockNeverWrap) {
  const SystemTime now = utc(2026, 1, 1);
  const SystemTime last = SystemTime::max();
  const SystemTime first = SystemTime::min();
  for (const char* json :
       {R"({"v": "9999-12-31T23:59:59Z"})", R"({"v": "2262-04-12T00:00:00Z"})",
        R"({"v": "1600-01-01T00:00:00Z"})", R"({"v": "9999-12-31"})", R"({"v": "0001-01-01"})"}) {
    EXPECT_FALSE(ProviderWire::date(member(json))) << json;
  }
  EXPECT_EQ(ProviderWire::date(member(R"({"v": "2262-04-11"})")), utc(2262, 4, 11));
  EXPECT_EQ(ProviderWire::date(member(R"({"v": "1677-09-22"})")), utc(1677, 9, 22));

  EXPECT_EQ(ProviderWire::retryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), last);
  EXPECT_EQ(ProviderWire::retryAfter("Sat, 01 Jan 1000 00:00:00 GMT", now), first);
  EXPECT_EQ(ProviderWire::internetDate("9999-12-31T23:59:59.999Z"), last);
  EXPECT_EQ(ProviderWire::internetDate("0001-01-01T00:00:00Z"), first);
  EXPECT_EQ(ProviderWire::internetDate("2262-04-11T23:47:16.854775807Z"), last);
  EXPECT_EQ(ProviderWire::internetDate("2262-04-11T23:47:16.854775806Z"), last - std::chrono::nanoseconds(1));
}

TEST(ProviderWireTest, RequestIdentifiersPassOnlyTheSafeAlphabet) {
  std::string longest(200, 'a');
  EXPECT_EQ(ProviderWire::safeIdentifier(longest), longest);
  EXPECT_EQ(ProviderWire::safeIdentifier("req-1.2/3:4_5"), "req-1.2/3:4_5");
  for (std::string bad : {std::string(201, 'a'), std::string("a b"), std::string(""),
                          std::string("caf\xC3\xA9"), std::string("id\r\nX-Injected: 1")}) {
    EXPECT_FALSE(ProviderWire::safeIdentifier(bad)) << bad;
  }
  HTTPResponse response;
  response.headers.set("X-Request-Id", "abc-123");
  EXPECT_EQ(ProviderWire::requestID(&response), "abc-123");
  EXPECT_FALSE(ProviderWire::requestID(nullptr));
}

TEST(ProviderWireTest, SameOriginComparesSchemeHostPortAndRefusesUserInfo) {
  struct Case {
    const char* candidate;
    const char* reference;
    bool same;
  };
  const Case cases[] = {
      {"https://example.com/a", "https://example.com/b", true},
      {"https://example.com:443/a", "https://example.com/b", true},
      {"HTTPS://Example.COM/a", "https://example.com/", true},
      {"https://127.0.0.1:8443/x?y", "https://127.0.0.1:8443/api/v1/", true},
      {"https://example.com:8443/", "https://example.com/", false},
      {"http://example.com/", "https://example.com/", false},
      {"https://other.example.com/", "https://example.com/", false},
      {"https://user@example.com/", "https://example.com/", false},
      {"https://user:secret@example.com/", "https://example.com/", false},
      {"https://example.com/", "https://user@example.com/", true},
      // The default port follows the scheme.
      {"http://example.com:80/a", "http://example.com/", true},
      {"http://example.com/", "http://example.com:80/", true},
      {"http://example.com:443/", "http://example.com/", false},
      {"http://example.com/", "http://example.com:443/", false},
      {"https://example.com:80/", "https://example.com/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProviderWire::sameOrigin(c.candidate, c.reference), c.same)
        << c.candidate << " vs " << c.reference;
  }
  EXPECT_FALSE(ProviderWire::sameOrigin(std::nullopt, "https://example.com/"));
  EXPECT_FALSE(ProviderWire::sameOrigin("https://example.com/", std::nullopt));
}

TEST(ProviderWireTest, NormalizedKeepsCancellationAndFailuresAndHidesTheRest) {
  auto normalized = [](auto error) { return ProviderWire::normalized(std::make_exception_ptr(error)); };
  EXPECT_TRUE(isCancellation(normalized(CancelledError())));
  auto failure =
      ProviderFailure(Kind::requestLimit, std::nullopt, "r1", 429, ProviderFailure::LimitScope::unknown);
  EXPECT_EQ(testing::providerFailure(normalized(failure)), failure);
  EXPECT_EQ(failureKind(normalized(HTTPTransportError(HTTPTransportError::Code::timedOut))),
            Kind::unavailable);
  EXPECT_EQ(failureKind(normalized(TranslationError(TranslationError::Code::invalidStream))),
            Kind::unavailable);
  EXPECT_EQ(failureKind(normalized(std::runtime_error("boom"))), Kind::unavailable);
}

TEST(ProviderWireTest, ObjectAcceptsOnlyJsonObjectsWithinTheBound) {
  EXPECT_TRUE(ProviderWire::object(R"({"a": 1})").isObject());
  for (const char* body : {"[1]", "\"text\"", "not json", "", "{\"a\":"}) {
    EXPECT_EQ(failureKind(errorOf([&] { ProviderWire::object(body); })), Kind::invalidResponse) << body;
  }
  std::string oversized = "{\"a\":\"" + std::string(ProviderWire::kMaximumJsonBytes, 'x') + "\"}";
  EXPECT_EQ(failureKind(errorOf([&] { ProviderWire::object(oversized); })), Kind::invalidResponse);
}

class AuthorizedRequestTest : public ::testing::Test {
 protected:
  HTTPRequest build(std::string key) {
    return testing::runToEnd(
        executor, ProviderWire::authorizedRequest("https://example.com/api/v1/key",
                                                  [key]() -> Task<std::string> { co_return key; }));
  }
  ManualExecutor executor;
};

TEST_F(AuthorizedRequestTest, SetsBearerCredentialAndJsonAccept) {
  HTTPRequest request = build("sk-or-v1-abc");
  EXPECT_EQ(request.url, "https://example.com/api/v1/key");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.headers.value("Authorization"), "Bearer sk-or-v1-abc");
  EXPECT_EQ(request.headers.value("Accept"), "application/json");
  EXPECT_EQ(request.timeoutInterval, Duration(60s));
}

TEST_F(AuthorizedRequestTest, RefusesKeysThatCouldBreakTheHeader) {
  EXPECT_NO_THROW(build(std::string(16'384, 'k')));
  const std::string refused[] = {
      std::string(16'385, 'k'), "",         "key\n",       "key\r\nX-Evil: 1",
      std::string("ke\0y", 4),  "key\x7F",  "inner space", "tab\tbed",
      "zero\xE2\x80\x8Bwidth",  "\xFF\xFE",
  };
  for (const std::string& key : refused) {
    EXPECT_EQ(failureKind(errorOf([&] { build(key); })), Kind::authentication) << key.size();
  }
}

TEST_F(AuthorizedRequestTest, PassesTheKeyProvidersErrorUnchanged) {
  auto error = errorOf([&] {
    testing::runToEnd(executor,
                      ProviderWire::authorizedRequest("https://example.com/", []() -> Task<std::string> {
                        throw std::runtime_error("no key stored");
                        co_return std::string();
                      }));
  });
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
}

}  // namespace
}  // namespace glossweave
