/*
 * Talks to an OpenID provider: discovery, code exchange, token refresh and revocation, with
 * failures reported mostly as ChatGPTAuthError codes. exchange and refresh follow the same path:
 * configuration, then tokenRequest with a form body, then a check of the ID token against freshly
 * fetched keys. revoke shares the configuration and the form builder but has its own retry and a
 * single error code. AuthHTTPClient carries out requests over the curl transport and maps its
 * exceptions to those codes. Strings that hold codes, verifiers or tokens are wiped at many points
 * along the way, so a new copy of one needs its own wipe.
 */
#include "auth/oauth_client.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "auth/account_values.h"
#include "auth/chatgpt_auth_error.h"
#include "auth/id_token_validator.h"
#include "base/ascii.h"
#include "base/cancellation.h"
#include "base/exception_as.h"
#include "base/json.h"
#include "base/secret_memory.h"
#include "base/url.h"
#include "core/domain/provider_failure.h"
#include "core/domain/translation_error.h"
#include "providers/transport/curl_translation_transport.h"

namespace glossweave {
namespace {

using Code = ChatGPTAuthError::Code;

// These codes mean that the refresh token is of no more use. check consults the list only for
// refresh requests.
bool isRefreshErrorCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "invalid_grant",         "invalid_refresh_token",     "token_expired",
      "refresh_token_expired", "refresh_token_invalidated", "refresh_token_reused"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// Accepts both shapes of error body: {"error":"invalid_grant"} yields "invalid_grant", and
// {"error":{"code":"token_expired"}} yields "token_expired". Any other shape yields nothing, and
// check then decides by the status alone.
std::optional<std::string> errorCode(std::string_view body) {
  const auto answer = json::parseText(body);
  if (!answer.is_object()) return std::nullopt;
  const auto error = answer.find("error");
  if (error == answer.end()) return std::nullopt;
  if (error->is_string()) return error->get<std::string>();
  if (error->is_object()) {
    const auto code = error->find("code");
    if (code != error->end() && code->is_string()) return code->get<std::string>();
  }
  return std::nullopt;
}

// Joins the scopes with single spaces, as in the OAuth scope parameter: the set {"openid",
// "email"} gives "email openid".
std::string sortedScopeText(const std::set<std::string>& scopes) {
  std::string text;
  for (const auto& scope : scopes) {  // std::set iterates in ascending order
    if (!text.empty()) text.push_back(' ');
    text += scope;
  }
  return text;
}

void wipeValues(std::map<std::string, std::string>& parameters) {
  for (auto& [name, value] : parameters) wipeSecret(value);
}

}  // namespace

// Moving a short string copies its characters instead of handing over a buffer, so the source is
// wiped as well.
AuthHTTPResponse::AuthHTTPResponse(AuthHTTPResponse&& other) noexcept
    : status(other.status), body(std::move(other.body)) {
  wipeSecret(other.body);
}

AuthHTTPResponse& AuthHTTPResponse::operator=(AuthHTTPResponse&& other) noexcept {
  // Without this test a self-assignment would wipe the body it is meant to keep.
  if (this != &other) {
    // The old body goes first, because the assignment below may free or overwrite its buffer.
    wipeSecret(body);
    status = other.status;
    body = std::move(other.body);
    wipeSecret(other.body);
  }
  return *this;
}

AuthHTTPResponse::~AuthHTTPResponse() {
  wipeSecret(body);
}

// The name is compared without regard to case, and the first match wins if a header occurs twice.
std::optional<std::string> AuthHTTPRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii::equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

AuthHTTPClient::AuthHTTPClient() : AuthHTTPClient(Options{}) {}

AuthHTTPClient::AuthHTTPClient(Options options) {
  CurlTranslationTransport::Options transportOptions;
  // The upper bound for any answer. data() can lower it for a single request but not raise it.
  transportOptions.maximumResponseBytes = static_cast<std::int64_t>(kMaximumResponseBytes);
  transportOptions.idleTimeout = std::chrono::seconds(30);
  transportOptions.resourceTimeout = std::chrono::seconds(45);
  transportOptions.extraCACertificateFile = std::move(options.extraCACertificateFile);
  transport_ = std::make_shared<CurlTranslationTransport>(std::move(transportOptions));
}

AuthHTTPClient::~AuthHTTPClient() = default;

Task<AuthHTTPResponse> AuthHTTPClient::data(AuthHTTPRequest request) {
  HTTPRequest httpRequest(std::move(request.url));
  httpRequest.method = std::move(request.method);
  for (auto& [name, value] : request.headers) httpRequest.headers.add(std::move(name), std::move(value));
  httpRequest.body = std::move(request.body);
  httpRequest.timeoutInterval = request.timeout;

  // Keeps the transport alive for the exchange even if this client goes away meanwhile.
  auto transport = transport_;
  std::optional<HTTPDataResponse> answer;
  std::exception_ptr failure;
  try {
    answer = co_await transport->data(
        std::move(httpRequest),
        static_cast<std::int64_t>(std::min(request.maximumBytes, kMaximumResponseBytes)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation must reach the caller as itself, not as a network error, and errors that
    // already carry a code keep it.
    if (isCancellation(failure) || exceptionAs<ChatGPTAuthError>(failure)) std::rethrow_exception(failure);
    // A ProviderFailure is the transport's only way to report a body over the bound; a
    // TranslationError, an answer that is not HTTP.
    if (exceptionAs<ProviderFailure>(failure) || exceptionAs<TranslationError>(failure)) {
      throw ChatGPTAuthError(Code::invalidResponse);
    }
    // What remains is taken as a failure to reach the server. revoke relies on such errors
    // arriving as exceptions, which it retries.
    throw ChatGPTAuthError(Code::networkUnavailable);
  }
  AuthHTTPResponse response(answer->response.statusCode, std::move(answer->body));
  wipeSecret(answer->body);
  co_return response;
}

OAuthClient::OAuthClient(std::shared_ptr<AuthHTTPTransport> http, OpenIDProviderSettings settings)
    : http_(std::move(http)), settings_(std::move(settings)) {}

// Builds the body in one string of sufficient size and wipes each encoded value after appending
// it. The body itself still holds the secrets, and its wiping is left to others.
AuthHTTPRequest OAuthClient::formRequest(std::string url,
                                         const std::map<std::string, std::string>& parameters) {
  AuthHTTPRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.timeout = kRequestTimeout;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // Reserved whole, so that no outgrown buffer with a part of a token is freed on the way.
  std::size_t length = 0;
  // Percent-encoding turns a byte into three at most, and the 2 covers "=" and "&". A 4-byte key
  // with a 10-byte value reserves 3 * 14 + 2 = 44 bytes.
  for (const auto& [key, value] : parameters) length += 3 * (key.size() + value.size()) + 2;
  request.body.reserve(length);
  for (const auto& [key, value] : parameters) {  // std::map: ascending by key
    if (!request.body.empty()) request.body.push_back('&');
    request.body += percentEncode(key);
    request.body.push_back('=');
    std::string encoded = percentEncode(value);
    request.body += encoded;
    wipeSecret(encoded);
  }
  return request;
}

// Only 200 counts as success; even 204 throws. The body's code is looked at before the status, so
// a refresh answered 500 with "invalid_grant" is refreshExpired, not serviceUnavailable. The same
// code in a code exchange with status 400 ends as authorizationFailed.
void OAuthClient::check(int status, std::string_view body, bool isRefresh) {
  if (status == 200) return;
  const auto code = errorCode(body);
  if (isRefresh && code && isRefreshErrorCode(*code)) throw ChatGPTAuthError(Code::refreshExpired);
  if (code == "invalid_client") throw ChatGPTAuthError(Code::invalidClient);
  if (status == 429 || status >= 500) throw ChatGPTAuthError(Code::serviceUnavailable);
  throw ChatGPTAuthError(Code::authorizationFailed);
}

Task<OIDCConfiguration> OAuthClient::configuration() {
  if (cachedConfiguration_) co_return *cachedConfiguration_;
  AuthHTTPRequest request;
  request.url = settings_.discoveryURL();
  request.timeout = kRequestTimeout;
  const auto response = co_await http_->data(std::move(request));
  check(response.status, response.body, /*isRefresh=*/false);
  auto configuration = OIDCConfiguration::decode(response.body);
  configuration.validate(settings_.issuer);
  // Stored only after validation, so a failed or rejected discovery leaves the cache empty and the
  // next call fetches again.
  cachedConfiguration_ = configuration;
  co_return configuration;
}

Task<TokenResponse> OAuthClient::tokenRequest(std::map<std::string, std::string> parameters,
                                              OIDCConfiguration configuration, bool isRefresh) {
  // The parameters hold the code and verifier, or the refresh token.
  struct WipedParameters {
    std::map<std::string, std::string>& parameters;
    // Runs on every way out, including the throws below. The guard is declared after the parameter
    // it refers to and so is destroyed before it.
    ~WipedParameters() { wipeValues(parameters); }
  } wiped{parameters};
  // Stops before the token request is sent when no real client identifier has been registered.
  if (parameters["client_id"] == kPlaceholderClientID) throw ChatGPTAuthError(Code::registrationIncomplete);
  AuthHTTPRequest request = formRequest(configuration.tokenEndpoint, parameters);
  // Bounded where it is read: a longer answer is never held, let alone parsed.
  request.maximumBytes = TokenResponse::kMaximumBytes;
  const auto response = co_await http_->data(std::move(request));
  // The status comes before decoding, because an error answer carries no tokens and would
  // otherwise be reported as malformed.
  check(response.status, response.body, isRefresh);
  auto answer = TokenResponse::decode(response.body);
  answer.validate();
  co_return answer;
}

// Unlike the configuration, the keys are not cached: each call downloads them again.
Task<JSONWebKeySet> OAuthClient::keySet(OIDCConfiguration configuration) {
  AuthHTTPRequest request;
  request.url = configuration.jwksURI;
  request.timeout = kRequestTimeout;
  const auto response = co_await http_->data(std::move(request));
  check(response.status, response.body, /*isRefresh=*/false);
  co_return JSONWebKeySet::decode(response.body);
}

Task<AuthorizedSession> OAuthClient::exchange(std::string code, std::string clientID, std::string verifier,
                                              std::string redirectURI, std::string nonce) {
  // The guards wipe when the coroutine ends, not after sending, because the code is needed again
  // to validate the ID token.
  const ScopedSecretWipe wipeCode(code);
  const ScopedSecretWipe wipeVerifier(verifier);
  const auto configuration = co_await this->configuration();
  std::map<std::string, std::string> parameters;
  parameters["grant_type"] = "authorization_code";
  parameters["client_id"] = clientID;
  parameters["code"] = code;
  parameters["code_verifier"] = verifier;
  parameters["redirect_uri"] = redirectURI;
  parameters["resource"] = settings_.resource;
  const auto answer = co_await tokenRequest(std::move(parameters), configuration, /*isRefresh=*/false);
  // A first sign-in has no earlier ID token or scope to fall back on, so both are required here.
  // refresh is more lenient.
  if (!answer.idToken || answer.idToken->empty() || !answer.scope) {
    throw ChatGPTAuthError(Code::invalidResponse);
  }
  const auto keys = co_await keySet(configuration);
  // Read after the key download, so that the token's times are judged at the moment of validation.
  const auto now = (co_await currentExecutor()).wallNow();
  auto identity = IDTokenValidator(settings_.issuer)
                      .validate(*answer.idToken, keys, clientID, nonce, /*requireNonce=*/true,
                                answer.accessToken, std::string_view(code), now);
  auto tokens = answer.tokens(*answer.idToken, nonce, *answer.scope, (co_await currentExecutor()).wallNow());
  co_return AuthorizedSession{std::move(identity), std::move(tokens)};
}

Task<AuthorizedSession> OAuthClient::refresh(ClientRegistration registration, TokenSet tokens) {
  // Without a refresh token, or a stored identity to compare with, nothing is sent and the user
  // has to sign in again.
  if (!tokens.refreshToken || !registration.identity) throw ChatGPTAuthError(Code::refreshExpired);
  const auto configuration = co_await this->configuration();
  std::map<std::string, std::string> parameters;
  parameters["grant_type"] = "refresh_token";
  parameters["client_id"] = registration.clientID;
  parameters["refresh_token"] = std::string(std::string_view(*tokens.refreshToken));  // wiped once sent
  parameters["resource"] = settings_.resource;
  const auto answer = co_await tokenRequest(std::move(parameters), configuration, /*isRefresh=*/true);
  // An answer without a new refresh token is rejected; the old one is not carried over.
  if (!answer.refreshToken || answer.refreshToken->empty()) throw ChatGPTAuthError(Code::invalidResponse);
  // A missing scope in the answer means the granted scopes are unchanged, so the earlier set is
  // used.
  const std::string scopeText = answer.scope ? *answer.scope : sortedScopeText(tokens.scopes);

  VerifiedIdentity identity = *registration.identity;
  // The refreshed set keeps the ID token it had unless the answer brings a new one.
  std::string_view idToken = tokens.idToken;
  if (answer.idToken) {
    const auto keys = co_await keySet(configuration);
    const auto now = (co_await currentExecutor()).wallNow();
    // Here the nonce is optional and there is no authorisation code to check against, unlike in
    // exchange.
    auto refreshed = IDTokenValidator(settings_.issuer)
                         .validate(*answer.idToken, keys, registration.clientID, tokens.identityNonce,
                                   /*requireNonce=*/false, answer.accessToken, std::nullopt, now);
    // A subject is unique only within its issuer, so both must match. Otherwise a refresh could
    // silently switch the session to another account.
    if (refreshed.issuer != registration.identity->issuer ||
        refreshed.subject != registration.identity->subject) {
      throw ChatGPTAuthError(Code::accountMismatch);
    }
    identity = std::move(refreshed);
    idToken = *answer.idToken;
  }
  auto refreshedTokens =
      answer.tokens(idToken, tokens.identityNonce, scopeText, (co_await currentExecutor()).wallNow());
  co_return AuthorizedSession{std::move(identity), std::move(refreshedTokens)};
}

// Returns only when the server answers 200. Network errors, other statuses and cancellation all
// end as remoteRevocationUnconfirmed, so callers do not see a CancelledError from the requests or
// the pause.
Task<void> OAuthClient::revoke(std::string refreshToken, std::string clientID) {
  const ScopedSecretWipe wipeToken(refreshToken);
  std::optional<OIDCConfiguration> configuration;
  try {
    configuration = co_await this->configuration();
  } catch (...) {
    throw ChatGPTAuthError(Code::remoteRevocationUnconfirmed);
  }
  // Filled in place: an initializer list would leave a copy of the token in a temporary pair.
  std::map<std::string, std::string> parameters;
  parameters["token"] = refreshToken;
  parameters["token_type_hint"] = "refresh_token";
  parameters["client_id"] = clientID;
  auto request = formRequest(configuration->revocationEndpoint, parameters);
  // The token now sits in the request body, which serves both attempts, so the parameters are no
  // longer needed.
  wipeValues(parameters);
  // Each attempt sends a copy; this one is wiped when the revocation ends, however it ends.
  const ScopedSecretWipe wipeBody(request.body);
  request.timeout = kRevocationTimeout;

  // The first attempt is retried once, after a short pause, when the server failed or the request
  // did not get through; any other refusal is final.
  bool retry = false;
  try {
    const auto response = co_await http_->data(request);
    if (response.status == 200) co_return;
    // Thrown inside the try, so the handler below catches it and passes it on by its code. A 400
    // is therefore final, while a 503 goes on to the second attempt.
    if (response.status < 500) throw ChatGPTAuthError(Code::remoteRevocationUnconfirmed);
    retry = true;
  } catch (const ChatGPTAuthError& error) {
    if (error.code() == Code::remoteRevocationUnconfirmed) throw;
    retry = true;
  } catch (const CancelledError&) {
    retry = true;
  } catch (...) {
    retry = true;
  }
  if (retry) {
    // The pause is inside the try too: if it is interrupted or the second attempt fails in any
    // way, control falls through to the final throw.
    try {
      co_await sleepFor(kRevocationRetryPause);
      const auto response = co_await http_->data(request);
      if (response.status == 200) co_return;
    } catch (...) {
    }
  }
  throw ChatGPTAuthError(Code::remoteRevocationUnconfirmed);
}

}  // namespace glossweave
