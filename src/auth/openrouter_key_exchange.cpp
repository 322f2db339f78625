/*
 * Trades a browser sign-in for an OpenRouter API key and maps failures to one error type.
 * authorize() runs authorizeHere() on the actor, which spawns runFlight() and waits for its shared
 * result; perform() starts the callback server, opens the page, awaits the code and hands it with
 * the verifier to the key exchange. The shared state is flight_: it is used only on the actor, and
 * its id tells a step that resumes after a suspension whether its flight is still the current one.
 * cancelHere() empties flight_ first, so an abandoned flight can neither deliver a key nor disturb
 * its successor.
 */
#include "auth/openrouter_key_exchange.h"

#include <nlohmann/json.hpp>

#include "auth/api_key_vault.h"
#include "auth/chatgpt_auth_error.h"
#include "auth/oauth_security.h"
#include "auth/openid_actor.h"
#include "base/cancellation.h"
#include "base/exception_as.h"
#include "base/secret_json.h"
#include "base/secret_memory.h"
#include "base/url.h"

namespace glossweave {
namespace {

using Failure = ProviderAuthorizationError::Code;

// The member coroutines hold only a raw `this`. Holding `self` in this outer frame keeps the
// object alive until the inner task has finished, even when the caller drops its last reference
// meanwhile.
template <typename T>
Task<T> keepingAlive([[maybe_unused]] std::shared_ptr<OpenRouterAuthorization> self, Task<T> task) {
  co_return co_await std::move(task);
}

// The redirect address must be exactly "http://127.0.0.1:<port>/auth/callback".
bool isUsableRedirect(const std::string& redirect) {
  const auto parts = parseURL(redirect);
  return parts && parts->scheme == "http" && parts->host == "127.0.0.1" && parts->port && !parts->user &&
         !parts->password && !parts->query && !parts->fragment && parts->path == "/auth/callback";
}

}  // namespace

// --- key endpoint ---

OpenRouterKeyExchange::OpenRouterKeyExchange(std::shared_ptr<AuthHTTPTransport> http, std::string origin)
    : http_(std::move(http)), origin_(std::move(origin)) {}

Task<std::string> OpenRouterKeyExchange::exchange(std::string code, std::string verifier) {
  // Both parameters are this coroutine's own strings, so they are wiped however it ends, by return
  // or by exception.
  const ScopedSecretWipe wipeCode(code);
  const ScopedSecretWipe wipeVerifier(verifier);
  co_await checkCancellation();
  // Checked before anything is sent. The length bounds are those PKCE sets for a verifier: 42
  // bytes are refused, 43 and 128 pass.
  if (!APIKeyVault::isValidKey(code) || verifier.size() < 43 || verifier.size() > 128) {
    throw ProviderAuthorizationError(Failure::invalidCallback);
  }
  AuthHTTPRequest request;
  request.method = "POST";
  request.url = origin_ + "/api/v1/auth/keys";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.timeout = std::chrono::seconds(30);
  request.maximumBytes = kMaximumAnswerBytes;
  {
    const SecretJSON body{{"code", code}, {"code_verifier", verifier}, {"code_challenge_method", "S256"}};
    const SecretText text = dumpSecretJSON(body);
    request.body.assign(text.data(), text.size());
  }

  std::optional<AuthHTTPResponse> answer;
  try {
    answer = co_await http_->data(std::move(request));
  } catch (const ChatGPTAuthError& error) {
    // The transport stops at the first byte past the bound: that answer is this exchange's failure.
    if (error.code() != ChatGPTAuthError::Code::invalidResponse) throw;
  }
  // Empty only when the transport's invalidResponse was caught above; its other errors have
  // already left this method.
  if (!answer) throw ProviderAuthorizationError(Failure::invalidResponse);
  const AuthHTTPResponse& response = *answer;
  co_await checkCancellation();
  if (response.status >= 200 && response.status <= 299) {
    // Checked again for a transport that does not enforce maximumBytes: 65536 bytes pass, 65537 do
    // not.
    if (response.body.size() > kMaximumAnswerBytes)
      throw ProviderAuthorizationError(Failure::invalidResponse);
    // Parsed into secret pages: the answer holds the new key.
    const SecretJSON json = parseSecretJSON(response.body);
    if (!json.is_object()) throw ProviderAuthorizationError(Failure::invalidResponse);
    const auto key = json.find("key");
    if (key == json.end() || !key->is_string()) throw ProviderAuthorizationError(Failure::invalidResponse);
    const SecretText& text = key->get_ref<const SecretText&>();
    if (!APIKeyVault::isValidKey(std::string_view(text.data(), text.size())))
      throw ProviderAuthorizationError(Failure::invalidResponse);
    co_return std::string(text.data(), text.size());
  }
  if (response.status == 429 || response.status >= 500)
    throw ProviderAuthorizationError(Failure::serviceUnavailable);
  throw ProviderAuthorizationError(Failure::authorizationFailed);
}

// --- the exchange ---

OpenRouterAuthorization::OpenRouterAuthorization(Executor& actor, Dependencies dependencies)
    : actor_(actor),
      exchange_(std::move(dependencies.exchange)),
      callbackFactory_(dependencies.callbackFactory ? std::move(dependencies.callbackFactory)
                                                    : loopbackCallbackFactory()),
      origin_(std::move(dependencies.origin)) {
  // A given exchange makes dependencies.http irrelevant. Otherwise the default one gets a copy of
  // origin_, so the page and the key endpoint share one origin.
  if (!exchange_) {
    auto http = dependencies.http ? std::move(dependencies.http) : std::make_shared<AuthHTTPClient>();
    exchange_ = std::make_shared<OpenRouterKeyExchange>(std::move(http), origin_);
  }
}

std::shared_ptr<OpenRouterAuthorization> OpenRouterAuthorization::create(Executor& actor,
                                                                         Dependencies dependencies) {
  // The constructor is private, which rules out std::make_shared. The shared_ptr is needed because
  // authorize() and cancel() call shared_from_this().
  return std::shared_ptr<OpenRouterAuthorization>(
      new OpenRouterAuthorization(actor, std::move(dependencies)));
}

std::shared_ptr<OpenRouterAuthorization> OpenRouterAuthorization::create(Executor& actor) {
  return create(actor, Dependencies{});
}

Task<std::string> OpenRouterAuthorization::authorize(OpenURLFunction openURL) {
  return runOnActor(actor_, keepingAlive(shared_from_this(), authorizeHere(std::move(openURL))));
}

Task<void> OpenRouterAuthorization::cancel() {
  return runOnActor(actor_, keepingAlive(shared_from_this(), cancelHere()));
}

Task<std::string> OpenRouterAuthorization::authorizeHere(OpenURLFunction openURL) {
  // No suspension lies between this test and the assignment to flight_, so a second call on the
  // actor cannot slip in between.
  if (flight_) throw ProviderAuthorizationError(Failure::alreadyAuthorizing);
  const Uuid id = Uuid::random();
  AsyncValue<std::shared_ptr<const SecretString>> result;
  TaskHandle<void> task = spawn(actor_, runFlight(shared_from_this(), id, std::move(openURL), result));
  flight_ = Flight{id, task, nullptr};

  const CancellationToken token = co_await currentCancellation();
  // Cancelling the caller ends only its own wait; this passes the cancellation on to the
  // separately spawned task.
  auto registration = token.onCancel([task] { task.cancel(); });
  std::shared_ptr<const SecretString> key;
  std::exception_ptr failure;
  try {
    key = co_await result.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  registration.reset();

  // The actor may have run other work during the wait. If cancel() dropped flight A and a new call
  // began flight B, A's caller finds a foreign id here and leaves B alone.
  const bool current = isCurrent(id);
  if (current) {  // a newer flight is never touched
    // Still needed when the wait was cut short by cancellation: perform() may not have reached its
    // own server cancel yet.
    if (flight_->server) flight_->server->cancel();
    flight_.reset();
  }
  if (failure) throw normalize(failure);
  // A key that arrived after the flight was dropped or the caller cancelled is not handed out.
  if (!current || token.isCancelled()) throw ProviderAuthorizationError(Failure::cancelled);
  co_return key->copy();
}

Task<void> OpenRouterAuthorization::cancelHere() {
  if (flight_) {
    // Moved out and cleared before anything is cancelled, so the object is free for a new
    // authorize() at once and isCurrent() fails for the old id.
    Flight flight = std::move(*flight_);
    flight_.reset();
    flight.task.cancel();
    if (flight.server) flight.server->cancel();
  }
  co_return;
}

Task<void> OpenRouterAuthorization::runFlight(std::shared_ptr<OpenRouterAuthorization> self, Uuid id,
                                              OpenURLFunction openURL,
                                              AsyncValue<std::shared_ptr<const SecretString>> result) {
  try {
    // The result is shared by every waiter and kept until the last goes: it holds the key in pages of
    // its own, and this copy is wiped at once.
    std::string key = co_await self->perform(id, std::move(openURL));
    const ScopedSecretWipe wipeKey(key);
    result.complete(std::make_shared<const SecretString>(key));
  } catch (...) {
    result.fail(std::current_exception());
  }
}

Task<std::string> OpenRouterAuthorization::perform(Uuid id, OpenURLFunction openURL) {
  co_await checkCancellation();
  const std::string state = OAuthSecurity::randomURLSafeString();
  const std::string verifier = OAuthSecurity::randomURLSafeString();

  auto server = callbackFactory_(state, std::string(kClientID), kCallbackTimeout);
  // cancel() may have emptied flight_ since the spawn; without this test the assignment below
  // would dereference an empty optional.
  if (!isCurrent(id)) {
    server->cancel();
    throw ProviderAuthorizationError(Failure::cancelled);
  }
  // Stored so that cancelHere() and authorizeHere() can end a server this coroutine is still
  // waiting on.
  flight_->server = server;

  // From here on every exit first ends the server.
  std::exception_ptr failure;
  std::string key;
  const ScopedSecretWipe wipeKey(key);  // only on a failure: a returned key is moved out first
  try {
    const std::string redirect = co_await server->start();
    co_await checkCancellation();
    if (!isUsableRedirect(redirect)) throw ProviderAuthorizationError(Failure::callbackUnavailable);
    // Only the challenge goes to the browser; the verifier stays here until it is sent with the
    // code to the key endpoint.
    const auto page = authorizationPageURL(origin_, redirect, OAuthSecurity::challenge(verifier), state);
    if (!page) throw ProviderAuthorizationError(Failure::authorizationFailed);
    co_await openURL(*page);
    const AuthorizationCallback callback = co_await server->callback();
    co_await checkCancellation();
    // Tested again after each long wait: this test keeps the code of an abandoned flight from
    // being traded, the one after the exchange discards its key.
    if (!isCurrent(id)) throw ProviderAuthorizationError(Failure::cancelled);
    key = co_await exchange_->exchange(callback.code, verifier);
    co_await checkCancellation();
    if (!isCurrent(id)) throw ProviderAuthorizationError(Failure::cancelled);
  } catch (...) {
    failure = std::current_exception();
  }
  server->cancel();
  if (failure) std::rethrow_exception(failure);
  co_return key;
}

std::optional<std::string> OpenRouterAuthorization::authorizationPageURL(std::string_view origin,
                                                                         const std::string& callbackURL,
                                                                         const std::string& challenge,
                                                                         const std::string& state) {
  const auto parts = parseURL(std::string(origin) + "/auth");
  // An origin ending in "?a=1", for example, would draw "/auth" into its query, so nothing is
  // returned.
  if (!parts || parts->query || parts->fragment) return std::nullopt;
  return parts->withoutQuery() + "?" +
         encodeQuery({{"callback_url", callbackURL},
                      {"code_challenge", challenge},
                      {"code_challenge_method", "S256"},
                      {"state", state},
                      {"key_label", std::string(kKeyLabel)}});
}

ProviderAuthorizationError OpenRouterAuthorization::normalize(std::exception_ptr error) {
  if (const auto* failure = exceptionAs<ProviderAuthorizationError>(error)) return *failure;
  if (isCancellation(error)) return ProviderAuthorizationError(Failure::cancelled);
  if (const auto* authError = exceptionAs<ChatGPTAuthError>(error)) {
    using Code = ChatGPTAuthError::Code;
    switch (authError->code()) {
      case Code::consentDeclined:
        return ProviderAuthorizationError(Failure::consentDeclined);
      case Code::cancelled:
        return ProviderAuthorizationError(Failure::cancelled);
      case Code::callbackTimedOut:
        return ProviderAuthorizationError(Failure::timedOut);
      case Code::callbackUnavailable:
        return ProviderAuthorizationError(Failure::callbackUnavailable);
      case Code::invalidCallback:
      case Code::registrationIncomplete:
        return ProviderAuthorizationError(Failure::invalidCallback);
      case Code::invalidResponse:
        return ProviderAuthorizationError(Failure::invalidResponse);
      case Code::networkUnavailable:
        return ProviderAuthorizationError(Failure::networkUnavailable);
      case Code::serviceUnavailable:
        return ProviderAuthorizationError(Failure::serviceUnavailable);
      // Codes not listed above, and codes added later, end up here.
      default:
        return ProviderAuthorizationError(Failure::authorizationFailed);
    }
  }
  // Any other exception type ends here, for instance a std::runtime_error thrown by openURL.
  return ProviderAuthorizationError(Failure::networkUnavailable);
}

}  // namespace glossweave
