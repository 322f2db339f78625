// The pure rules of the identity provider's wire values: form bodies, status checks, token answers,
// discovery documents and dates.

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "auth/chatgpt_auth_error.h"
#include "auth/oauth_client.h"
#include "auth/openid_configuration.h"

namespace glossweave {
namespace {

using Code = ChatGPTAuthError::Code;
using namespace std::chrono_literals;

template <typename F>
std::optional<Code> authErrorOf(F&& function) {
  try {
    function();
  } catch (const ChatGPTAuthError& error) {
    return error.code();
  }
  return std::nullopt;
}

TEST(OAuthFormRequest, SortsKeysAndEncodesEveryReservedByte) {
  const auto request = OAuthClient::formRequest("https://idp.example/token", {{"b", "x y"}, {"a", "1&2"}});
  EXPECT_EQ(request.body, "a=1%262&b=x%20y");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.timeout, 60s);

  const auto unusual = OAuthClient::formRequest("https://idp.example/token", {{"k", "a+b=c/d:e~é"}});
  EXPECT_EQ(unusual.body, "k=a%2Bb%3Dc%2Fd%3Ae~%C3%A9");
}

struct CheckCase {
  int status;
  std::string body;
  bool isRefresh;
  std::optional<Code> expected;
};

TEST(OAuthStatusCheck, MapsStatusesAndErrorCodes) {
  const CheckCase cases[] = {
      {200, "", false, std::nullopt},
      {400, R"({"error":"invalid_grant"})", true, Code::refreshExpired},
      {400, R"({"error":"refresh_token_reused"})", true, Code::refreshExpired},
      {400, R"({"error":"invalid_grant"})", false, Code::authorizationFailed},
      {401, R"({"error":{"code":"invalid_client"}})", false, Code::invalidClient},
      {401, R"({"error":"invalid_client"})", true, Code::invalidClient},
      {503, "<html>busy</html>", false, Code::serviceUnavailable},
      {429, "", true, Code::serviceUnavailable},
      {500, R"({"error":"invalid_grant"})", true, Code::refreshExpired},
      {201, "{}", false, Code::authorizationFailed},
      {302, "", false, Code::authorizationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(authErrorOf([&] { OAuthClient::check(c.status, c.body, c.isRefresh); }), c.expected);
  }
}

TEST(TokenResponseRules, AcceptsOnlyBearerTokensWithSaneLifetimes) {
  struct Case {
    std::string body;
    bool valid;
  };
  const Case cases[] = {
      {R"({"access_token":"abc","token_type":"Bearer","expires_in":3600})", true},
      {R"({"access_token":"abc","token_type":"bearer","expires_in":3600.5})", true},
      {R"({"access_token":"abc","token_type":"bearer","expires_in":604800})", true},
      {R"({"access_token":"abc","token_type":"MAC","expires_in":3600})", false},
      {R"({"access_token":"abc","token_type":"bearer","expires_in":0})", false},
      {R"({"access_token":"abc","token_type":"bearer","expires_in":-5})", false},
      {R"({"access_token":"abc","token_type":"bearer","expires_in":604801})", false},
      {R"({"access_token":"a c","token_type":"bearer","expires_in":60})", false},
      {R"({"access_token":"ä","token_type":"bearer","expires_in":60})", false},
      {R"({"access_token":"","token_type":"bearer","expires_in":60})", false},
      {R"({"access_token":"abc","token_type":"bearer","expires_in":"60"})", false},
      {R"({"token_type":"bearer","expires_in":60})", false},
      {R"({"access_token":"abc","token_type":"bearer","expires_in":60,"earliest_refresh_at":"soon"})", false},
      {R"(["not an object"])", false},
      // Members the client has no use for are checked as strictly as the others.
      {R"({"access_token":"abc","token_type":"bearer","expires_in":60,"extra":{"list":[1,"x",null]}})", true},
      {R"({"access_token":"abc","token_type":"bearer","expires_in":60,"extra":{"list":[1,"x",]}})", false},
      {R"({"access_token":"abc","token_type":"bearer","expires_in":60,"extra":"\x"})", false},
      // A NUL byte is no end of the text.
      {std::string(R"({"access_token":"abc","token_type":"bearer","expires_in":60})") + '\0' + "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto error = authErrorOf([&] { TokenResponse::decode(c.body).validate(); });
    EXPECT_EQ(error, c.valid ? std::nullopt : std::optional(Code::invalidResponse));
  }
}

// An answer is read only up to a bound far above any real one: a longer answer is refused before it is
// parsed, however valid its text (here: padded with white space, or with a member of no use).
TEST(TokenResponseRules, AnAnswerOverTheBoundIsRefusedBeforeItIsParsed) {
  const std::string answer = R"({"access_token":"abc","token_type":"bearer","expires_in":60})";
  const std::string atTheBound = answer + std::string(TokenResponse::kMaximumBytes - answer.size(), ' ');
  EXPECT_EQ(authErrorOf([&] { TokenResponse::decode(atTheBound).validate(); }), std::nullopt);
  EXPECT_EQ(authErrorOf([&] { TokenResponse::decode(atTheBound + " ").validate(); }), Code::invalidResponse);
  const std::string padding(TokenResponse::kMaximumBytes, 'p');
  const std::string withAnUnusedMember = R"({"padding":")" + padding + R"(",)" + answer.substr(1);
  EXPECT_EQ(authErrorOf([&] { TokenResponse::decode(withAnUnusedMember); }), Code::invalidResponse);
}

TEST(TokenResponseRules, BuildsTheTokenSet) {
  const auto response = TokenResponse::decode(
      R"({"access_token":"abc","token_type":"bearer","expires_in":90,"refresh_token":"r1",
          "id_token":null,"earliest_refresh_at":1767225600})");
  const auto now = std::chrono::system_clock::time_point{} + 1'767'225'000s;
  const auto tokens = response.tokens("id", "nonce", "openid  profile\temail", now);
  EXPECT_EQ(tokens.accessToken, "abc");
  EXPECT_EQ(tokens.refreshToken, "r1");
  EXPECT_EQ(tokens.idToken, "id");
  EXPECT_EQ(tokens.identityNonce, "nonce");
  EXPECT_EQ(tokens.expiresAt, now + 90s);
  EXPECT_EQ(tokens.scopes, (std::set<std::string>{"openid", "profile", "email"}));
  EXPECT_EQ(tokens.earliestRefreshAt, std::chrono::system_clock::time_point{} + 1'767'225'600s);
  EXPECT_FALSE(response.idToken);

  const auto emptyRefresh = TokenResponse::decode(
      R"({"access_token":"abc","token_type":"bearer","expires_in":90,"refresh_token":""})");
  EXPECT_EQ(authErrorOf([&] { emptyRefresh.tokens("id", "n", "", now); }), Code::invalidResponse);
}

TEST(TokenResponseRules, ReadsEarliestRefreshAsNumberOrInternetDate) {
  const auto asNumber = TokenResponse::decode(
      R"({"access_token":"a","token_type":"bearer","expires_in":1,"earliest_refresh_at":1767225600})");
  const auto asText = TokenResponse::decode(
      R"({"access_token":"a","token_type":"bearer","expires_in":1,"earliest_refresh_at":"2026-01-01T00:00:00Z"})");
  const auto withOffset = TokenResponse::decode(
      R"({"access_token":"a","token_type":"bearer","expires_in":1,"earliest_refresh_at":"2026-01-01T02:00:00+02:00"})");
  EXPECT_EQ(asNumber.earliestRefreshAt, asText.earliestRefreshAt);
  EXPECT_EQ(asNumber.earliestRefreshAt, withOffset.earliestRefreshAt);

  auto withText = [](std::string_view text) {
    return std::string(
               R"({"access_token":"a","token_type":"bearer","expires_in":1,"earliest_refresh_at":")") +
           std::string(text) + "\"}";
  };
  const auto fractional = TokenResponse::decode(withText("2026-01-01T00:00:00.250Z"));
  ASSERT_TRUE(fractional.earliestRefreshAt);
  EXPECT_EQ(*fractional.earliestRefreshAt - *asText.earliestRefreshAt, 250ms);
  for (const char* bad : {"2026-01-01", "2026-02-30T00:00:00Z", "2026-01-01T00:00:00", "2026-01-01 00:00:00Z",
                          "2026-01-01T00:00:00.Z", "2026-01-01T24:00:00Z", "tomorrow"}) {
    EXPECT_EQ(authErrorOf([&] { TokenResponse::decode(withText(bad)); }), Code::invalidResponse) << bad;
  }
}

// A refresh date the clock cannot hold (it ends in 1677 and 2262) is no date: the response is refused
// in either form, never read as a date some 584 years away.
TEST(TokenResponseRules, EarliestRefreshBeyondTheClockIsRefused) {
  for (const char* value : {"\"9999-12-31T23:59:59Z\"", "\"2262-04-12T00:00:00Z\"",
                            "\"1677-09-21T00:00:00Z\"", "\"0000-01-01T00:00:00Z\"", "9.3e9", "-9.3e9"}) {
    const std::string body =
        std::string(R"({"access_token":"a","token_type":"bearer","expires_in":1,"earliest_refresh_at":)") +
        value + "}";
    EXPECT_EQ(authErrorOf([&] { TokenResponse::decode(body); }), Code::invalidResponse) << value;
  }
  const auto lastSecond = TokenResponse::decode(
      R"({"access_token":"a","token_type":"bearer","expires_in":1,"earliest_refresh_at":"2262-04-11T23:47:16Z"})");
  EXPECT_EQ(lastSecond.earliestRefreshAt, std::chrono::system_clock::time_point{} + 9'223'372'036s);
}

OIDCConfiguration configurationWith(std::string jwks) {
  OIDCConfiguration configuration;
  configuration.issuer = "https://idp.example";
  configuration.authorizationEndpoint = "https://idp.example/oauth/authorize";
  configuration.tokenEndpoint = "https://idp.example/oauth/token";
  configuration.revocationEndpoint = "https://idp.example/oauth/revoke";
  configuration.jwksURI = std::move(jwks);
  return configuration;
}

TEST(DiscoveryDocument, EndpointsMustStayOnTheIssuersOrigin) {
  struct Case {
    std::string jwks;
    bool valid;
  };
  const Case cases[] = {
      {"https://idp.example/.well-known/jwks.json", true},
      {"https://idp.example:443/jwks", true},
      {"http://idp.example/jwks", false},
      {"https://other.example/jwks", false},
      {"https://idp.example:8443/jwks", false},
      {"https://idp.example/jwks?x=1", false},
      {"https://idp.example/jwks#keys", false},
      {"https://user:pass@idp.example/jwks", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jwks);
    const auto error = authErrorOf([&] { configurationWith(c.jwks).validate("https://idp.example"); });
    EXPECT_EQ(error, c.valid ? std::nullopt : std::optional(Code::invalidResponse));
  }
  EXPECT_EQ(
      authErrorOf([&] { configurationWith("https://idp.example/jwks").validate("https://idp.example/"); }),
      Code::invalidResponse);
}

TEST(DiscoveryDocument, LoopbackIssuerKeepsItsPort) {
  auto configuration = configurationWith("https://127.0.0.1:8443/jwks");
  configuration.issuer = "https://127.0.0.1:8443";
  configuration.authorizationEndpoint = "https://127.0.0.1:8443/authorize";
  configuration.tokenEndpoint = "https://127.0.0.1:8443/token";
  configuration.revocationEndpoint = "https://127.0.0.1:8443/revoke";
  EXPECT_NO_THROW(configuration.validate("https://127.0.0.1:8443"));
  configuration.tokenEndpoint = "https://127.0.0.1/token";
  EXPECT_EQ(authErrorOf([&] { configuration.validate("https://127.0.0.1:8443"); }), Code::invalidResponse);
}

TEST(DiscoveryDocument, DecodingNeedsAllFiveMembers) {
  EXPECT_EQ(authErrorOf([] {
              OIDCConfiguration::decode(
                  R"({"issuer":"https://idp.example","authorization_endpoint":"https://idp.example/a",
                "token_endpoint":"https://idp.example/t","revocation_endpoint":"https://idp.example/r"})");
            }),
            Code::invalidResponse);
  const auto decoded = OIDCConfiguration::decode(
      R"({"issuer":"https://idp.example","authorization_endpoint":"https://idp.example/a","extra":1,
          "token_endpoint":"https://idp.example/t","revocation_endpoint":"https://idp.example/r",
          "jwks_uri":"https://idp.example/k"})");
  EXPECT_EQ(decoded.jwksURI, "https://idp.example/k");
}

TEST(TokenValuesJSON, StoredFormRoundTrips) {
  TokenSet tokens;
  tokens.accessToken = "access";
  tokens.idToken = "id";
  // 2001-01-01T00:01:40.5Z: 100.5 s after the record's reference date.
  tokens.expiresAt = std::chrono::system_clock::time_point{} + 978307200s + 100500ms;
  tokens.scopes = {"b", "a"};
  tokens.identityNonce = "nonce";
  const nlohmann::json json = tokens;
  EXPECT_EQ(json.at("expiresAt"), 100.5);
  EXPECT_FALSE(json.contains("refreshToken"));
  EXPECT_FALSE(json.contains("earliestRefreshAt"));
  EXPECT_EQ(json.get<TokenSet>(), tokens);

  tokens.refreshToken = "refresh";
  tokens.earliestRefreshAt = tokens.expiresAt - 50s;
  EXPECT_EQ(nlohmann::json(tokens).get<TokenSet>(), tokens);

  auto withNulls = json;
  withNulls["refreshToken"] = nullptr;
  withNulls["unknown"] = 1;
  EXPECT_FALSE(withNulls.get<TokenSet>().refreshToken);
  auto scopesAsText = json;
  scopesAsText["scopes"] = "a b";
  EXPECT_ANY_THROW(scopesAsText.get<TokenSet>());
  auto missingNonce = json;
  missingNonce.erase("identityNonce");
  EXPECT_ANY_THROW(missingNonce.get<TokenSet>());

  const ClientRegistration registration{"client", std::nullopt};
  const nlohmann::json registrationJSON = registration;
  EXPECT_FALSE(registrationJSON.contains("identity"));
  EXPECT_EQ(registrationJSON.get<ClientRegistration>(), registration);
}

}  // namespace
}  // namespace glossweave
