// The OpenID Connect client against a loopback HTTPS identity provider (real TLS, real RSA-signed
// ID tokens), and its revocation retry against a scripted transport on virtual time.

#include <gtest/gtest.h>

#include <deque>

#include "auth/account_values.h"
#include "auth/chatgpt_auth_error.h"
#include "auth/oauth_client.h"
#include "auth/oauth_security.h"
#include "base/manual_executor.h"
#include "support/fake_identity_provider.h"
#include "support/run_task.h"

namespace glossweave {
namespace {

using Code = ChatGPTAuthError::Code;
using testing::FakeIdentityProvider;
using testing::ScriptedResponse;

// The exchange test below holds this value and kRedirect again in percent-encoded form, so a
// change to either must be made there too.
constexpr const char* kResource = "https://api.example/v1";
constexpr const char* kRedirect = "http://127.0.0.1:4567/auth/callback";

class OAuthClientTest : public ::testing::Test {
 protected:
  // Token expiry is reckoned on the executor's wall clock, which starts here at the real time. The
  // exchange test compares expiresAt for exact equality with wallNow() plus 3600 s, so it relies
  // on this clock standing still between the exchange and the check.
  void SetUp() override { executor.setWallTime(std::chrono::system_clock::now()); }

  // Drives the task on the fixture's executor until it ends. An exception from the task comes out
  // of here, which is what failureOf relies on.
  template <typename T>
  T run(Task<T> task) {
    return testing::runToEnd(executor, std::move(task));
  }

  // Gives the code the task failed with, or nothing if it succeeded, so comparing with an expected
  // code also fails when no error came. An exception of another type is not caught and fails the
  // test.
  template <typename T>
  std::optional<Code> failureOf(Task<T> task) {
    try {
      run(std::move(task));
    } catch (const ChatGPTAuthError& error) {
      return error.code();
    }
    return std::nullopt;
  }

  std::size_t requestsTo(const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : idp.server().requests()) count += request.path == path ? 1 : 0;
    return count;
  }

  // The provider is given only the verifier's challenge when the code is issued, and the exchange
  // then presents the verifier itself. Client, redirect address and nonce must be the same in both
  // calls for the sign-in to succeed.
  AuthorizedSession signIn(const std::string& nonce = "nonce-1") {
    const std::string verifier = OAuthSecurity::randomURLSafeString();
    const std::string code = idp.issueCode("client-1", kRedirect, OAuthSecurity::challenge(verifier), nonce);
    return run(client->exchange(code, "client-1", verifier, kRedirect, nonce));
  }

  // Must stay declared before client, whose initializer reads the CA file and issuer from it.
  // Members are destroyed in reverse order, so the fixture lets go of the client before the
  // executor and the provider.
  FakeIdentityProvider idp;
  ManualExecutor executor;
  std::shared_ptr<OAuthClient> client =
      std::make_shared<OAuthClient>(std::make_shared<AuthHTTPClient>(AuthHTTPClient::Options{idp.caFile()}),
                                    OpenIDProviderSettings{idp.issuer(), kResource});
};

TEST_F(OAuthClientTest, DiscoveryIsFetchedOnceAndValidated) {
  const auto configuration = run(client->configuration());
  EXPECT_EQ(configuration.issuer, idp.issuer());
  EXPECT_EQ(configuration.tokenEndpoint, idp.server().url("/oauth/token"));
  // The second call has to be answered from what the first one fetched: the request count stays at
  // 1.
  run(client->configuration());
  EXPECT_EQ(requestsTo("/.well-known/openid-configuration"), 1u);
}

TEST_F(OAuthClientTest, DiscoveryOfAnotherIssuerIsRefused) {
  // The same server reached under another name publishes an issuer that is not the expected one.
  OAuthClient other(
      std::make_shared<AuthHTTPClient>(AuthHTTPClient::Options{idp.caFile()}),
      OpenIDProviderSettings{"https://localhost:" + std::to_string(idp.server().port()), kResource});
  EXPECT_EQ(failureOf(other.configuration()), Code::invalidResponse);
}

TEST_F(OAuthClientTest, CodeExchangeVerifiesTheIDTokenAndSendsTheSortedForm) {
  const auto session = signIn();
  EXPECT_EQ(session.identity.subject, "user-1");
  EXPECT_EQ(session.identity.displayName, "Test User");
  EXPECT_EQ(session.identity.email, "test.user+tag@example.com");
  EXPECT_EQ(std::string_view(session.tokens.accessToken), idp.currentAccessToken());
  EXPECT_EQ(session.tokens.refreshToken, SecretText(idp.currentRefreshToken()));
  EXPECT_EQ(session.tokens.identityNonce, "nonce-1");
  EXPECT_TRUE(session.tokens.scopes.contains("chatgpt.tokens.use.direct"));
  EXPECT_EQ(session.tokens.expiresAt, executor.wallNow() + std::chrono::seconds(3600));

  const auto requests = idp.server().requests();
  const auto token =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/oauth/token"; });
  ASSERT_NE(token, requests.end());
  // The form is checked in two pieces because the rest of the code and what follows it up to
  // grant_type are not known here. The second piece also pins the escaping, with ':' sent as %3A
  // and '/' as %2F.
  EXPECT_TRUE(token->body.starts_with("client_id=client-1&code=code-"));
  EXPECT_NE(token->body.find(
                "&grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A4567%2Fauth%2Fcallback"
                "&resource=https%3A%2F%2Fapi.example%2Fv1"),
            std::string::npos);
}

TEST_F(OAuthClientTest, CodeExchangeWithAWrongNonceFailsValidation) {
  const std::string verifier = OAuthSecurity::randomURLSafeString();
  // Verifier, client and redirect address all match, so the nonce is the only thing that can make
  // this exchange fail.
  const std::string code =
      idp.issueCode("client-1", kRedirect, OAuthSecurity::challenge(verifier), "issued-nonce");
  EXPECT_EQ(failureOf(client->exchange(code, "client-1", verifier, kRedirect, "expected-nonce")),
            Code::invalidIdentity);
}

TEST_F(OAuthClientTest, ThePlaceholderClientNeverReachesTheTokenEndpoint) {
  EXPECT_EQ(failureOf(client->exchange("code", "dynamic_agent_client", "v", kRedirect, "n")),
            Code::registrationIncomplete);
  EXPECT_EQ(requestsTo("/oauth/token"), 0u);
}

TEST_F(OAuthClientTest, RefreshRotatesTokensAndFollowsTheDisplayName) {
  const auto first = signIn();
  // The subject stays the same, so the refresh still counts as the same account while the name
  // changes and the email goes away.
  idp.setAccount({.subject = "user-1", .name = "Renamed", .email = std::nullopt});
  const ClientRegistration registration{"client-1", first.identity};
  const auto refreshed = run(client->refresh(registration, first.tokens));
  EXPECT_EQ(refreshed.identity.displayName, "Renamed");
  EXPECT_FALSE(refreshed.identity.email);
  EXPECT_NE(refreshed.tokens.refreshToken, first.tokens.refreshToken);
  EXPECT_EQ(refreshed.tokens.identityNonce, first.tokens.identityNonce);

  idp.setRefreshReturnsIDToken(false);
  const auto withoutIDToken = run(client->refresh(registration, refreshed.tokens));
  // With no new ID token there is nothing to read an identity from, so the one in the registration
  // is returned. That is still the identity from the first sign-in, not "Renamed", and the
  // previous ID token is carried over.
  EXPECT_EQ(withoutIDToken.identity, registration.identity);
  EXPECT_EQ(withoutIDToken.tokens.idToken, refreshed.tokens.idToken);
}

TEST_F(OAuthClientTest, RefreshFailures) {
  const auto first = signIn();
  const ClientRegistration registration{"client-1", first.identity};

  idp.setAccount({.subject = "someone-else"});
  EXPECT_EQ(failureOf(client->refresh(registration, first.tokens)), Code::accountMismatch);

  // The fake rotated the refresh token above; the old one is now refused as expired.
  EXPECT_EQ(failureOf(client->refresh(registration, first.tokens)), Code::refreshExpired);

  TokenSet withoutRefreshToken = first.tokens;
  withoutRefreshToken.refreshToken.reset();
  // Counted after the two refreshes that did reach the provider. The next two calls lack a refresh
  // token or a saved identity and must fail without sending anything, so the count may not move.
  const auto before = idp.refreshRequests();
  EXPECT_EQ(failureOf(client->refresh(registration, withoutRefreshToken)), Code::refreshExpired);
  EXPECT_EQ(failureOf(client->refresh({"client-1", std::nullopt}, first.tokens)), Code::refreshExpired);
  EXPECT_EQ(idp.refreshRequests(), before);
}

TEST_F(OAuthClientTest, ARedirectFromTheTokenEndpointIsNotFollowed) {
  // The scripted answer replaces the provider's own, so the made-up code and verifier in the next
  // call do not matter.
  idp.server().on("POST", "/oauth/token", ScriptedResponse::redirect(302, idp.server().url("/elsewhere")));
  EXPECT_EQ(failureOf(client->exchange("code", "client-1", "v", kRedirect, "n")), Code::authorizationFailed);
  EXPECT_EQ(requestsTo("/elsewhere"), 0u);
}

// A token answer far past its 64 KiB bound is given up on where it is read: the client hangs up long
// before the server has sent it, rather than holding up to the transport's 2 MB first.
TEST_F(OAuthClientTest, ATokenAnswerPastItsBoundIsRefusedBeforeMoreIsRead) {
  ScriptedResponse answer;
  answer.headers = {{"Content-Type", "application/json"}};
  // The end of the body is marked only by closing the connection, so no length is announced and
  // the client can notice the excess only by counting what it reads.
  answer.framing = ScriptedResponse::Framing::closeDelimited;
  answer.fragments.push_back({"{\"access_token\":\"", {}});
  // 96 pieces of 16 KiB make 1.5 MiB: 24 times the 64 KiB bound, yet below the transport's 2 MB,
  // so the transport's limit cannot be what stops it. The 2 ms pauses leave the client time to
  // hang up midway.
  for (int i = 0; i < 96; ++i)
    answer.fragments.push_back({std::string(16 * 1024, 'a'), std::chrono::milliseconds(2)});
  answer.fragments.push_back({"\"}", {}});
  idp.server().on("POST", "/oauth/token", answer);
  EXPECT_EQ(failureOf(client->exchange("code", "client-1", "v", kRedirect, "n")), Code::invalidResponse);
  EXPECT_TRUE(idp.server().waitForClientDisconnects(1)) << "the whole answer was read";
}

TEST_F(OAuthClientTest, AnUnreachableProviderIsANetworkFailure) {
  idp.server().stop();
  EXPECT_EQ(failureOf(client->configuration()), Code::networkUnavailable);
}

// --- revocation, on virtual time ---

// Answers requests from a script: a status, or a transport failure.
class ScriptedTransport final : public AuthHTTPTransport {
 public:
  std::deque<std::optional<int>> script;  // nothing = network failure
  std::vector<AuthHTTPRequest> requests;

  // Discovery is answered without using up a script entry but is recorded like the rest, so tests
  // see one request more than the revocation attempts. Once the script is empty, further requests
  // get 200.
  Task<AuthHTTPResponse> data(AuthHTTPRequest request) override {
    // Recorded before the outcome is chosen, so a request that ends in a network failure counts as
    // well.
    requests.push_back(request);
    if (request.url.ends_with("openid-configuration")) {
      co_return AuthHTTPResponse{200, R"({"issuer":"https://idp.example",
        "authorization_endpoint":"https://idp.example/a","token_endpoint":"https://idp.example/t",
        "revocation_endpoint":"https://idp.example/r","jwks_uri":"https://idp.example/k"})"};
    }
    const auto next = script.empty() ? std::optional<int>(200) : script.front();
    if (!script.empty()) script.pop_front();
    if (!next) throw ChatGPTAuthError(Code::networkUnavailable);
    co_return AuthHTTPResponse{*next, ""};
  }
};

TEST(OAuthRevocation, RetriesOnceAfterAServerFailureOrALostRequest) {
  struct Case {
    std::deque<std::optional<int>> script;
    bool succeeds;
    // Revocation requests expected, not counting discovery.
    std::size_t attempts;
  };
  // Only 200 confirms a revocation: even 204 fails. A 5xx status or a lost request earns one more
  // attempt, while 400 and 204 end it at once.
  const Case cases[] = {
      {{200}, true, 1},  {{503, 200}, true, 2},  {{std::nullopt, 200}, true, 2},  {{400}, false, 1},
      {{204}, false, 1}, {{503, 503}, false, 2}, {{500, std::nullopt}, false, 2},
  };
  for (const auto& c : cases) {
    ManualExecutor executor;
    auto transport = std::make_shared<ScriptedTransport>();
    transport->script = c.script;
    OAuthClient client(transport, OpenIDProviderSettings{"https://idp.example", kResource});
    auto handle = spawn(executor, client.revoke("refresh-token", "client-1"));
    executor.runUntilIdle();
    if (c.attempts == 2) {
      EXPECT_FALSE(handle.isDone());  // pausing before the second attempt
      // Pins the pause at exactly 350 ms: after 349 ms the task is still waiting, and one more
      // millisecond lets it finish.
      executor.advance(std::chrono::milliseconds(349));
      EXPECT_FALSE(handle.isDone());
      executor.advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(handle.isDone());
    std::optional<Code> failure;
    try {
      handle.get();
    } catch (const ChatGPTAuthError& error) {
      failure = error.code();
    }
    EXPECT_EQ(failure, c.succeeds ? std::nullopt : std::optional(Code::remoteRevocationUnconfirmed));
    // The extra one is the discovery request: {503, 200} makes 2 attempts and 3 requests.
    ASSERT_EQ(transport->requests.size(), c.attempts + 1);
    // This is the last attempt, so in the two-attempt cases it shows that the retry carries the
    // same form and time-out.
    const auto& revocation = transport->requests.back();
    EXPECT_EQ(revocation.url, "https://idp.example/r");
    EXPECT_EQ(revocation.body, "client_id=client-1&token=refresh-token&token_type_hint=refresh_token");
    EXPECT_EQ(revocation.timeout, std::chrono::seconds(12));
  }
}

TEST(OAuthRevocation, ACancelledPauseIsUnconfirmed) {
  ManualExecutor executor;
  auto transport = std::make_shared<ScriptedTransport>();
  // The 200 would make a second attempt succeed, so a failure here means that the attempt was
  // never made.
  transport->script = {503, 200};
  OAuthClient client(transport, OpenIDProviderSettings{"https://idp.example", kResource});
  auto handle = spawn(executor, client.revoke("refresh-token", "client-1"));
  executor.runUntilIdle();
  handle.cancel();
  // Virtual time is not advanced, so it is the cancellation that ends the pause, not its running
  // out.
  executor.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  EXPECT_THROW(handle.get(), ChatGPTAuthError);
  // Discovery and the first attempt, with no retry after the cancellation.
  EXPECT_EQ(transport->requests.size(), 2u);
}

}  // namespace
}  // namespace glossweave
