// The OpenRouter key exchange end to end: the real loopback callback server receives the redirect
// (from headless Chromium, or from a direct request standing in for the browser) and a loopback
// HTTPS key endpoint answers the code exchange.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "auth/chatgpt_auth_error.h"
#include "auth/oauth_security.h"
#include "auth/openrouter_key_exchange.h"
#include "base/manual_executor.h"
#include "support/fake_identity_provider.h"
#include "support/headless_browser.h"
#include "support/loopback_https_server.h"
#include "support/required_part.h"

namespace glossweave {
namespace {

using Failure = ProviderAuthorizationError::Code;
using namespace std::chrono_literals;
using testing::decodeForm;
using testing::HeadlessBrowser;
using testing::LoopbackHttpsServer;
using testing::RecordedRequest;
using testing::ResponseWriter;
using testing::ScriptedResponse;

// Shortest verifier the exchange accepts: the tests below see 42 and 129 characters refused and
// 128 accepted.
const std::string kVerifier(43, 'v');

// A plain GET from the test thread, standing in for the browser; returns the status.
long visit(const std::string& url) {
  // Blocks the test thread until the answer is in, so nobody pumps the executor meanwhile;
  // whatever the exchange does next has to wait for a later pump(). Redirects are not followed,
  // which is libcurl's default, so the caller sees the first status.
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Throws the body away. Returning size * count tells libcurl that the whole chunk was consumed;
  // a smaller number would abort the transfer and turn an answered request into status 0. The
  // unary plus turns the lambda into a plain function pointer, which a variadic function such as
  // curl_easy_setopt needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // Stays 0 when the transfer fails, for instance because nothing listens on the port any more. No
  // HTTP status is 0, so callers can tell a dead server from a refusal such as 400.
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

// Shares one HTTPS endpoint, one hand-driven executor and one authorization object among the steps
// of a test. Spawned tasks make progress while pump() runs, so a test alternates between pumping
// to a known point and acting as the browser.
class OpenRouterKeyExchangeTest : public ::testing::Test {
 protected:
  // Gives each test a key endpoint that succeeds, so a test about the callback needs no endpoint
  // set-up of its own.
  void SetUp() override {
    answerKey(ScriptedResponse::text(200, R"({"key":"sk-or-v1-0123abcd","name":"x"})"));
  }

  // May be called again within a test: KeyEndpointAnswers does so for each case and relies on the
  // latest answer taking the place of the earlier one.
  void answerKey(ScriptedResponse response) { server.on("POST", "/api/v1/auth/keys", std::move(response)); }

  // Runs the executor until done() holds and returns false after about 60 s without that. A
  // condition that already holds returns true without running anything. The deadline is looked at
  // between rounds, so a caller has to check the result before relying on the condition.
  bool pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Waits for work that arrives from elsewhere, such as a network answer, but for 20 ms at
      // most, so that the loop gets back to its deadline even if nothing arrives.
      executor.runUntil([&] { return done() || executor.hasPendingWork(); }, 20ms);
      executor.runUntilIdle();
    }
    return true;
  }

  // Pumps the task to its end and turns the outcome into a value: the error code of a
  // ProviderAuthorizationError, or nullopt for success. An exception of another type passes
  // through and fails the test instead of being taken for success.
  template <typename T>
  std::optional<Failure> failureOf(TaskHandle<T>& handle) {
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(pump([&] { return handle.isDone(); }));
    try {
      handle.get();
    } catch (const ProviderAuthorizationError& error) {
      return error.code();
    }
    return std::nullopt;
  }

  // An opener that only remembers the page.
  OpenURLFunction rememberingOpener() {
    // The address is stored during the call itself, before the returned task is awaited. The inner
    // lambda captures nothing, which matters because it is a temporary: its coroutine could
    // otherwise outlive the captures. The outer one holds this, so the fixture must outlive the
    // exchange.
    return [this](std::string url) {
      opened.push_back(std::move(url));
      return []() -> Task<void> { co_return; }();
    };
  }

  // The callback address for the last opened page, with the given extra query.
  std::string callbackFor(const std::string& query) {
    const auto page = opened.back();
    auto items = decodeForm(page.substr(page.find('?') + 1));
    return items["callback_url"] + "?" + query;
  }
  // The state is read back from the page because the test does not choose it. Echoing it is what
  // makes a callback acceptable to the server.
  std::string stateOfLastPage() {
    const auto page = opened.back();
    return decodeForm(page.substr(page.find('?') + 1))["state"];
  }

  // Filters by path because the same server also records the browser's visit to /auth. An empty
  // result proves that no code reached the key endpoint.
  std::vector<RecordedRequest> keyRequests() {
    std::vector<RecordedRequest> found;
    for (auto& request : server.requests())
      if (request.path == "/api/v1/auth/keys") found.push_back(request);
    return found;
  }

  // Declaration order matters: http reads the server's CA file, and authorization takes the
  // executor, the server's origin and http, so each must be constructed before the members that
  // use it. Destruction runs the other way round, authorization before the things it was given.
  LoopbackHttpsServer server;
  ManualExecutor executor;
  std::shared_ptr<AuthHTTPTransport> http =
      std::make_shared<AuthHTTPClient>(AuthHTTPClient::Options{server.caFile()});
  std::shared_ptr<OpenRouterAuthorization> authorization =
      OpenRouterAuthorization::create(executor, {.origin = server.origin(), .http = http});
  std::vector<std::string> opened;
};

// A named coroutine with parameters instead of a capturing lambda: the parameters are copied into
// the coroutine frame, so url stays valid even if the task starts later. The browser is held by
// pointer and must outlive the task.
Task<void> openInBrowser(HeadlessBrowser* browser, std::string url) {
  browser->open(url);
  co_return;
}

// Follows the whole round: the browser loads /auth, the 302 sends it to the loopback callback with
// code and state, and the code is then posted for the key. The recorded requests are examined
// afterwards, once the task has ended.
TEST_F(OpenRouterKeyExchangeTest, ObtainsAKeyThroughAHeadlessBrowser) {
  GLOSSWEAVE_REQUIRE_PART(HeadlessBrowser::available(), "chromium", HeadlessBrowser::unavailableReason());
  // The service's page sends the browser straight back with a code.
  server.on("GET", "/auth", [](const RecordedRequest& request, ResponseWriter& writer) {
    auto query = decodeForm(request.query);
    // The state is handed back as it came, otherwise the callback server would answer 400 and the
    // exchange would go on waiting.
    const std::string location = query["callback_url"] + "?code=auth-code-1&state=" + query["state"];
    writer.sendHead(302, {{"Location", location}, {"Content-Length", "0"}}, "Found");
  });
  HeadlessBrowser browser;
  auto handle = spawn(
      executor, authorization->authorize([&](std::string url) { return openInBrowser(&browser, url); }));
  ASSERT_TRUE(pump([&] { return handle.isDone(); }));
  EXPECT_EQ(handle.get(), "sk-or-v1-0123abcd");

  // The log is copied into a local first, so the iterators from find_if stay valid for the checks
  // that follow.
  const auto requests = server.requests();
  const auto page = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.path == "/auth"; });
  ASSERT_NE(page, requests.end());
  // The five items in their order; the callback address unencoded but for nothing.
  EXPECT_TRUE(page->query.starts_with("callback_url=http://127.0.0.1:"));
  const auto items = decodeForm(page->query);
  EXPECT_TRUE(items.at("callback_url").ends_with("/auth/callback"));
  const std::vector<std::string> order{"callback_url=", "&code_challenge=", "&code_challenge_method=S256",
                                       "&state=", "&key_label=Glossweave"};
  // Each search starts where the previous piece was found, so a piece that comes too early in the
  // query is missed and the test fails. The "=" in "&code_challenge=" keeps it from matching
  // "&code_challenge_method=S256".
  std::size_t position = 0;
  for (const auto& piece : order) {
    const auto found = page->query.find(piece, position);
    ASSERT_NE(found, std::string::npos) << piece;
    position = found;
  }

  const auto keys = keyRequests();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].header("content-type"), "application/json");
  EXPECT_EQ(keys[0].header("accept"), "application/json");
  const auto body = nlohmann::json::parse(keys[0].body);
  EXPECT_EQ(body.at("code"), "auth-code-1");
  EXPECT_EQ(body.at("code_challenge_method"), "S256");
  // Ties both halves of the exchange together: the verifier posted to the key endpoint must
  // produce the challenge that was put in the page address.
  EXPECT_EQ(OAuthSecurity::challenge(body.at("code_verifier").get<std::string>()),
            items.at("code_challenge"));
}

// A callback with a foreign state gets 400 but neither ends the exchange nor closes the server, so
// a stray request cannot spoil a sign-in under way. The forged visit has to come first to show
// this.
TEST_F(OpenRouterKeyExchangeTest, AWrongStateIsRefusedAndTheRightCallbackStillCompletes) {
  auto handle = spawn(executor, authorization->authorize(rememberingOpener()));
  ASSERT_TRUE(pump([&] { return !opened.empty(); }));
  EXPECT_EQ(visit(callbackFor("code=abc&state=forged")), 400);
  EXPECT_EQ(visit(callbackFor("code=abc&state=" + stateOfLastPage())), 200);
  ASSERT_TRUE(pump([&] { return handle.isDone(); }));
  EXPECT_EQ(handle.get(), "sk-or-v1-0123abcd");
}

TEST_F(OpenRouterKeyExchangeTest, DeclinedConsentAndForeignClients) {
  struct Case {
    std::string query;
    Failure expected;
  };
  // All four carry the right state, so it is the rest of the query that decides. access_denied is
  // told apart from other errors; a client_id that was not expected and an empty code both make
  // the callback invalid.
  const Case cases[] = {
      {"error=access_denied", Failure::consentDeclined},
      {"error=server_error", Failure::authorizationFailed},
      {"code=abc&client_id=someone-else", Failure::invalidCallback},
      {"code=", Failure::invalidCallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Without this the next pump would be satisfied by the previous case's page, and the visit
    // would go to an exchange that has already ended.
    opened.clear();
    auto handle = spawn(executor, authorization->authorize(rememberingOpener()));
    ASSERT_TRUE(pump([&] { return !opened.empty(); }));
    // The browser gets 200 although the exchange fails: the callback was received and belongs to
    // this exchange, and the failure is reported through the task.
    EXPECT_EQ(visit(callbackFor(c.query + "&state=" + stateOfLastPage())), 200);
    EXPECT_EQ(failureOf(handle), c.expected);
  }
  // None of these outcomes may lead to a code exchange.
  EXPECT_TRUE(keyRequests().empty());
}

TEST_F(OpenRouterKeyExchangeTest, OneExchangeAtATimeAndCancelFreesTheSlot) {
  auto first = spawn(executor, authorization->authorize(rememberingOpener()));
  ASSERT_TRUE(pump([&] { return opened.size() == 1; }));
  auto second = spawn(executor, authorization->authorize(rememberingOpener()));
  // The second call fails by itself, without a callback, and must leave the first one waiting.
  EXPECT_EQ(failureOf(second), Failure::alreadyAuthorizing);
  EXPECT_FALSE(first.isDone());

  const std::string abandonedCallback = callbackFor("code=abc&state=" + stateOfLastPage());
  auto cancel = spawn(executor, authorization->cancel());
  EXPECT_EQ(failureOf(first), Failure::cancelled);
  // Checked without another pump: once the first exchange has reported its end, the cancel task
  // must have finished as well.
  ASSERT_TRUE(cancel.isDone());
  EXPECT_NE(visit(abandonedCallback), 200);  // the server stopped listening

  auto third = spawn(executor, authorization->authorize(rememberingOpener()));
  // Two pages, not three: the refused second exchange ended before it opened one.
  ASSERT_TRUE(pump([&] { return opened.size() == 2; }));
  EXPECT_EQ(visit(callbackFor("code=abc&state=" + stateOfLastPage())), 200);
  ASSERT_TRUE(pump([&] { return third.isDone(); }));
  EXPECT_EQ(third.get(), "sk-or-v1-0123abcd");
}

// Cancels through the task handle instead of authorization->cancel(); both ways must give the same
// error and free the slot.
TEST_F(OpenRouterKeyExchangeTest, CancellingTheCallerEndsTheExchange) {
  auto handle = spawn(executor, authorization->authorize(rememberingOpener()));
  ASSERT_TRUE(pump([&] { return !opened.empty(); }));
  handle.cancel();
  EXPECT_EQ(failureOf(handle), Failure::cancelled);
  // A new exchange may start at once.
  auto next = spawn(executor, authorization->authorize(rememberingOpener()));
  ASSERT_TRUE(pump([&] { return opened.size() == 2; }));
  // Ends the second exchange too, so that none is still waiting for a callback when the fixture is
  // torn down.
  next.cancel();
  EXPECT_EQ(failureOf(next), Failure::cancelled);
}

TEST_F(OpenRouterKeyExchangeTest, NoCallbackInTimeIsATimeOut) {
  // Replaces the callback server through the factory and passes the fixture's http and origin on.
  // The opener merely remembers the page and nobody visits the callback, so the time limit is what
  // ends this exchange.
  auto shortLived = OpenRouterAuthorization::create(
      executor, {.exchange = std::make_shared<OpenRouterKeyExchange>(http, server.origin()),
                 .callbackFactory =
                     [](std::string state, std::optional<std::string> clientID, std::chrono::seconds) {
                       // The real server with a short overall limit in place of 600 s.
                       LoopbackCallbackServer::Limits limits;
                       limits.overall = 300ms;
                       auto server = std::make_shared<LoopbackCallbackServer>(std::move(state),
                                                                              std::move(clientID), limits);
                       // Gives the real server the interface the factory has to return. Each call
                       // is forwarded, and the shared pointer keeps the server alive as long as
                       // the adapter.
                       struct Adapter final : AuthorizationCallbackServing {
                         std::shared_ptr<LoopbackCallbackServer> server;
                         Task<std::string> start() override { return server->start(); }
                         Task<AuthorizationCallback> callback() override { return server->callback(); }
                         void cancel() override { server->cancel(); }
                       };
                       auto adapter = std::make_shared<Adapter>();
                       adapter->server = server;
                       return std::shared_ptr<AuthorizationCallbackServing>(adapter);
                     },
                 .origin = server.origin()});
  auto handle = spawn(executor, shortLived->authorize(rememberingOpener()));
  EXPECT_EQ(failureOf(handle), Failure::timedOut);
}

// --- the key endpoint alone ---

TEST_F(OpenRouterKeyExchangeTest, KeyEndpointAnswers) {
  // expected is nullopt where the answer must be accepted, matching what failureOf returns for
  // success.
  struct Case {
    ScriptedResponse answer;
    std::optional<Failure> expected;
  };
  // Well-formed JSON with a usable key, so its size is the one reason to refuse it: the padding
  // alone is 65537 characters, one more than 64 KiB.
  const std::string oversized = R"({"key":"k","pad":")" + std::string(65537, 'x') + "\"}";
  // 201 counts as success like 200. A success status with an unusable body is invalidResponse, 401
  // and 403 are authorizationFailed, and 429 and 503 are serviceUnavailable. A redirect is treated
  // as a refusal.
  const Case cases[] = {
      {ScriptedResponse::text(201, R"({"key":"sk-1"})"), std::nullopt},
      {ScriptedResponse::text(200, oversized), Failure::invalidResponse},
      {ScriptedResponse::text(200, R"({"name":"no key"})"), Failure::invalidResponse},
      {ScriptedResponse::text(200, R"({"key":"has space"})"), Failure::invalidResponse},
      {ScriptedResponse::text(200, R"({"key":42})"), Failure::invalidResponse},
      {ScriptedResponse::text(200, "not json"), Failure::invalidResponse},
      {ScriptedResponse::text(401, "{}"), Failure::authorizationFailed},
      {ScriptedResponse::text(403, "{}"), Failure::authorizationFailed},
      {ScriptedResponse::text(429, "{}"), Failure::serviceUnavailable},
      {ScriptedResponse::text(503, "{}"), Failure::serviceUnavailable},
      {ScriptedResponse::redirect(302, "https://127.0.0.1:1/elsewhere"), Failure::authorizationFailed},
  };
  OpenRouterKeyExchange exchange(http, server.origin());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer.status));
    answerKey(c.answer);
    auto handle = spawn(executor, exchange.exchange("code-1", kVerifier));
    EXPECT_EQ(failureOf(handle), c.expected);
  }
}

TEST_F(OpenRouterKeyExchangeTest, UnusableCodesAndVerifiersAreRefusedBeforeAnyRequest) {
  OpenRouterKeyExchange exchange(http, server.origin());
  // One fault per pair: a verifier just below 43 or just above 128 characters, a code with a
  // space, an empty code. Bad verifiers are reported as invalidCallback too.
  const std::pair<std::string, std::string> cases[] = {{"code-1", std::string(42, 'v')},
                                                       {"code-1", std::string(129, 'v')},
                                                       {"a b", kVerifier},
                                                       {"", kVerifier}};
  for (const auto& [code, verifier] : cases) {
    auto handle = spawn(executor, exchange.exchange(code, verifier));
    EXPECT_EQ(failureOf(handle), Failure::invalidCallback);
  }
  auto accepted = spawn(executor, exchange.exchange("code-1", std::string(128, 'v')));
  EXPECT_EQ(failureOf(accepted), std::nullopt);
  // The single request belongs to the accepted 128-character verifier, so the four refused pairs
  // sent nothing.
  EXPECT_EQ(keyRequests().size(), 1u);
}

TEST(OpenRouterKeyExchangeErrors, NormalizesEveryError) {
  using Code = ChatGPTAuthError::Code;
  // Several sources share a target: registrationIncomplete joins invalidCallback, while
  // refreshExpired and invalidIdentity become authorizationFailed.
  const std::pair<Code, Failure> table[] = {
      {Code::consentDeclined, Failure::consentDeclined},
      {Code::cancelled, Failure::cancelled},
      {Code::callbackTimedOut, Failure::timedOut},
      {Code::callbackUnavailable, Failure::callbackUnavailable},
      {Code::invalidCallback, Failure::invalidCallback},
      {Code::registrationIncomplete, Failure::invalidCallback},
      {Code::invalidResponse, Failure::invalidResponse},
      {Code::networkUnavailable, Failure::networkUnavailable},
      {Code::serviceUnavailable, Failure::serviceUnavailable},
      {Code::refreshExpired, Failure::authorizationFailed},
      {Code::invalidIdentity, Failure::authorizationFailed},
  };
  for (const auto& [from, to] : table) {
    EXPECT_EQ(OpenRouterAuthorization::normalize(std::make_exception_ptr(ChatGPTAuthError(from))).code(), to);
  }
  EXPECT_EQ(
      OpenRouterAuthorization::normalize(std::make_exception_ptr(ChatGPTAuthError::keychain(-1))).code(),
      Failure::authorizationFailed);
  EXPECT_EQ(OpenRouterAuthorization::normalize(std::make_exception_ptr(CancelledError())).code(),
            Failure::cancelled);
  // An exception of an unrelated type is taken for a network failure, whereas a
  // ProviderAuthorizationError, below, keeps its own code.
  EXPECT_EQ(OpenRouterAuthorization::normalize(std::make_exception_ptr(std::runtime_error("x"))).code(),
            Failure::networkUnavailable);
  EXPECT_EQ(OpenRouterAuthorization::normalize(
                std::make_exception_ptr(ProviderAuthorizationError(Failure::alreadyAuthorizing)))
                .code(),
            Failure::alreadyAuthorizing);
}

TEST(OpenRouterKeyExchangePage, ItemsInOrderWithValuesAsSent) {
  // The "+" in the state must become %2B, since form decoding would read a bare "+" as a space.
  // The callback address keeps its ":" and "/" as they are.
  const auto page = OpenRouterAuthorization::authorizationPageURL(
      "https://openrouter.example", "http://127.0.0.1:1234/auth/callback", "CH", "S+T");
  EXPECT_EQ(page,
            "https://openrouter.example/auth?callback_url=http://127.0.0.1:1234/auth/callback"
            "&code_challenge=CH&code_challenge_method=S256&state=S%2BT&key_label=Glossweave");
}

}  // namespace
}  // namespace glossweave
