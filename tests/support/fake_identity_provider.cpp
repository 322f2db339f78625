/*
 * Plays an OAuth and OpenID Connect provider on a loopback server, with discovery, keys,
 * authorization, token and revocation endpoints. An authorization request stores a pending code,
 * the token endpoint trades that code for tokens, and later refreshes replace those tokens. ID
 * tokens are signed with the same RSA key that the key endpoint publishes. Test threads and
 * request handlers share the account, codes, current tokens and scripted failures under one mutex,
 * and a condition variable lets a test hold refreshes or wait for them.
 */
#include "support/fake_identity_provider.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/test_rsa_keys.h"

namespace glossweave::testing {
namespace {

// Gives the number as big-endian bytes without leading zeros, the form a JWK needs before
// base64url. An exponent of 65537 becomes the bytes 01 00 01, which encode as "AQAB".
std::string bignumBytes(const EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, so it has to be freed here.
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) throw std::runtime_error("RSA parameter missing");
  std::string bytes(static_cast<size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(number);
  return bytes;
}

// Returns the 32 raw bytes, not hex; callers cut or encode them.
std::string sha256(std::string_view value) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%252F" gives "%2F" and not "/". A "%" without two hex digits after
// it is kept as it is: "a%2Fb+c%4" becomes "a/b c%4".
std::string percentDecode(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

std::string percentEncodeValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters for bytes above 127: a negative value would be invalid for isalnum
  // and would give a negative index into kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void answerJSON(ResponseWriter& writer, int status, const std::string& body) {
  writer.sendHead(status,
                  {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}});
  writer.write(body);
}

}  // namespace

// Base64 with the URL alphabet and no "=" padding, as JWTs and PKCE use it. Three bytes make four
// characters of six bits each.
std::string base64URLEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and two bytes give three, with the missing low bits
  // zero. "M" is 0x4D, so v is 0x4D0000 and the indexes 19 and 16 give "TQ". When nothing is left,
  // neither branch runs.
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The at_hash rule of OpenID Connect for RS256: the first 16 of the 32 hash bytes, which encode to
// 22 characters.
std::string leftHalfHash(std::string_view value) {
  return base64URLEncode(sha256(value).substr(0, 16));
}

// Splits before decoding, so an encoded "&" or "=" stays part of its value. "a=1&b=x%3Dy&c" gives
// a as "1", b as "x=y" and c as an empty string. Empty pairs are skipped, and when a name is
// repeated the last value wins.
std::map<std::string, std::string> decodeForm(std::string_view text) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start <= text.size()) {
    // Without a further "&", find gives npos and min turns it into the end of the text; start then
    // moves past the end and the loop stops.
    const size_t end = std::min(text.find('&', start), text.size());
    const auto pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const auto equals = pair.find('=');
      if (equals == std::string_view::npos) {
        fields[percentDecode(pair)] = "";
      } else {
        fields[percentDecode(pair.substr(0, equals))] = percentDecode(pair.substr(equals + 1));
      }
    }
    start = end + 1;
  }
  return fields;
}

TestRsaKey::TestRsaKey(int bits, std::string keyID) : keyID_(std::move(keyID)) {
  // The fixed keys where there is one: making a key costs a test a good part of a second.
  switch (bits) {
    case 2047:
      key_ = loadTestRsaKey(TestRsaKeyPair::bits2047);
      break;
    case 2048:
      key_ = loadTestRsaKey(TestRsaKeyPair::bits2048);
      break;
    case 4096:
      key_ = loadTestRsaKey(TestRsaKeyPair::bits4096);
      break;
    default:
      // Any other size is generated afresh, at the cost named above.
      key_ = EVP_RSA_gen(static_cast<unsigned>(bits));
  }
  if (key_ == nullptr) throw std::runtime_error("cannot make an RSA key");
}

// The object owns its key, whether it was loaded or generated.
TestRsaKey::~TestRsaKey() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

// Publishes only the modulus and the exponent, so a client can verify signatures but not make
// them.
nlohmann::json TestRsaKey::jwk() const {
  const auto* key = static_cast<const EVP_PKEY*>(key_);
  return {{"kty", "RSA"},
          {"kid", keyID_},
          {"use", "sig"},
          {"alg", "RS256"},
          {"n", base64URLEncode(bignumBytes(key, OSSL_PKEY_PARAM_RSA_N))},
          {"e", base64URLEncode(bignumBytes(key, OSSL_PKEY_PARAM_RSA_E))}};
}

// Builds a compact JWS. The signature covers the encoded text "header.payload", not the JSON
// itself, so exactly these characters must go into the token.
std::string TestRsaKey::sign(const nlohmann::json& header, const nlohmann::json& payload) const {
  const std::string input = base64URLEncode(header.dump()) + "." + base64URLEncode(payload.dump());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  std::string signature;
  // The first EVP_DigestSign call has no output buffer and only reports how much room the
  // signature needs.
  if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
      EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      signature.clear();
    }
    signature.resize(length);
  }
  EVP_MD_CTX_free(context);
  if (signature.empty()) throw std::runtime_error("cannot sign");
  return input + "." + base64URLEncode(signature);
}

// The kid is the one jwk() publishes, so a client that picks its key by kid finds the right one.
std::string TestRsaKey::signToken(const nlohmann::json& claims) const {
  return sign({{"alg", "RS256"}, {"kid", keyID_}, {"typ", "JWT"}}, claims);
}

FakeIdentityProvider::FakeIdentityProvider() : FakeIdentityProvider(LoopbackHttpsServer::Options{}) {}

// The handlers capture this, so the server must be stopped before the members they use are gone;
// the destructor sees to that.
FakeIdentityProvider::FakeIdentityProvider(LoopbackHttpsServer::Options serverOptions)
    : server_(std::move(serverOptions)) {
  server_.on("GET", "/.well-known/openid-configuration",
             [this](const RecordedRequest&, ResponseWriter& writer) {
               // Built anew for each request, from the server's own URLs.
               const nlohmann::json document{{"issuer", issuer()},
                                             {"authorization_endpoint", server_.url("/oauth/authorize")},
                                             {"token_endpoint", server_.url("/oauth/token")},
                                             {"revocation_endpoint", server_.url("/oauth/revoke")},
                                             {"jwks_uri", server_.url("/.well-known/jwks.json")},
                                             {"response_types_supported", {"code"}}};
               answerJSON(writer, 200, document.dump());
             });
  server_.on("GET", "/.well-known/jwks.json", [this](const RecordedRequest&, ResponseWriter& writer) {
    answerJSON(writer, 200, nlohmann::json{{"keys", {key_.jwk()}}}.dump());
  });
  server_.on("GET", "/oauth/authorize", [this](const RecordedRequest& request, ResponseWriter& writer) {
    handleAuthorize(request, writer);
  });
  server_.on("POST", "/oauth/token", [this](const RecordedRequest& request, ResponseWriter& writer) {
    handleToken(request, writer);
  });
  server_.on("POST", "/oauth/revoke", [this](const RecordedRequest& request, ResponseWriter& writer) {
    handleRevoke(request, writer);
  });
}

FakeIdentityProvider::~FakeIdentityProvider() {
  // A handler may be waiting in handleToken for the hold to end. Released first, it can finish at
  // once instead of sitting out its time limit while the server stops.
  releaseRefreshes();
  server_.stop();
}

void FakeIdentityProvider::setAccount(Account account) {
  std::lock_guard lock(mutex_);
  account_ = std::move(account);
}
// Replaces issuer() as the "iss" claim of ID tokens made from now on, which lets a test issue
// tokens with an issuer of its choice.
void FakeIdentityProvider::setTokenIssuer(std::string issuer) {
  std::lock_guard lock(mutex_);
  tokenIssuer_ = std::move(issuer);
}
void FakeIdentityProvider::setIssuedClientID(std::string clientID) {
  std::lock_guard lock(mutex_);
  issuedClientID_ = std::move(clientID);
}
void FakeIdentityProvider::setGrantedScope(std::string scope) {
  std::lock_guard lock(mutex_);
  grantedScope_ = std::move(scope);
}
void FakeIdentityProvider::setAccessTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  lifetime_ = lifetime;
}
void FakeIdentityProvider::setRefreshReturnsIDToken(bool value) {
  std::lock_guard lock(mutex_);
  refreshReturnsIDToken_ = value;
}
// Failures queue up, and each refresh request uses one, oldest first.
void FakeIdentityProvider::failNextRefresh(ScriptedFailure failure) {
  std::lock_guard lock(mutex_);
  refreshFailures_.push_back(std::move(failure));
}
void FakeIdentityProvider::scriptRevocationStatuses(std::deque<int> statuses) {
  std::lock_guard lock(mutex_);
  revocationStatuses_ = std::move(statuses);
}
// Held refreshes are still counted on arrival; only their answers wait.
void FakeIdentityProvider::holdRefreshes() {
  std::lock_guard lock(mutex_);
  holdRefreshes_ = true;
}
void FakeIdentityProvider::releaseRefreshes() {
  {
    std::lock_guard lock(mutex_);
    holdRefreshes_ = false;
  }
  // Notified after the lock is dropped, so a woken handler can take it at once.
  changed_.notify_all();
}
// The function runs with mutex_ held, so it must not call back into methods here that lock it. It
// is called twice for each token answer, once for the access token and once for the refresh token.
void FakeIdentityProvider::setTokenTail(std::function<std::string()> tail) {
  std::lock_guard lock(mutex_);
  tokenTail_ = std::move(tail);
}
void FakeIdentityProvider::setIssuedTokenObserver(std::function<void(std::string_view token)> issued) {
  std::lock_guard lock(mutex_);
  issuedTokenObserver_ = std::move(issued);
}
// There is one valid refresh token at a time: this replaces the current one and the client it
// belongs to.
void FakeIdentityProvider::acceptRefreshToken(std::string token, std::string clientID) {
  std::lock_guard lock(mutex_);
  refreshToken_ = std::move(token);
  refreshClientID_ = std::move(clientID);
}

std::size_t FakeIdentityProvider::refreshRequests() const {
  std::lock_guard lock(mutex_);
  return refreshRequests_;
}
std::size_t FakeIdentityProvider::codeExchanges() const {
  std::lock_guard lock(mutex_);
  return codeExchanges_;
}
// Returns false when the limit passes first. Together with holdRefreshes() it lets a test act
// while a refresh is known to be under way.
bool FakeIdentityProvider::waitForRefreshRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return refreshRequests_ >= count; });
}
std::vector<std::map<std::string, std::string>> FakeIdentityProvider::revocations() const {
  std::lock_guard lock(mutex_);
  return revocations_;
}
std::optional<std::map<std::string, std::string>> FakeIdentityProvider::lastAuthorizationQuery() const {
  std::lock_guard lock(mutex_);
  if (!lastAuthorizationQuery_) return std::nullopt;
  // Decoded on each call from the raw query, which is what is stored.
  return decodeForm(*lastAuthorizationQuery_);
}
std::optional<std::string> FakeIdentityProvider::lastAuthorizationRawQuery() const {
  std::lock_guard lock(mutex_);
  return lastAuthorizationQuery_;
}
std::string FakeIdentityProvider::currentRefreshToken() const {
  std::lock_guard lock(mutex_);
  return refreshToken_;
}
std::string FakeIdentityProvider::currentAccessToken() const {
  std::lock_guard lock(mutex_);
  return accessToken_;
}

// Takes no lock although it reads the account and the token issuer; tokenAnswer calls it with
// mutex_ held. The token expires an hour after it is made, whatever lifetime_ says, and at_hash
// ties it to the access token issued beside it.
std::string FakeIdentityProvider::makeIDToken(const std::string& clientID,
                                              const std::optional<std::string>& nonce,
                                              const std::string& accessToken) const {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  nlohmann::json claims{{"iss", tokenIssuer_.value_or(issuer())},
                        {"sub", account_.subject},
                        {"aud", clientID},
                        {"exp", now + 3600},
                        {"iat", now},
                        {"at_hash", leftHalfHash(accessToken)}};
  if (nonce) claims["nonce"] = *nonce;
  if (account_.name) claims["name"] = *account_.name;
  if (account_.email) claims["email"] = *account_.email;
  return key_.signToken(claims);
}

// Makes a code without a request to the authorize endpoint. The token endpoint later treats it
// like any other.
std::string FakeIdentityProvider::issueCode(const std::string& clientID, const std::string& redirectURI,
                                            const std::string& codeChallenge, const std::string& nonce) {
  std::lock_guard lock(mutex_);
  const std::string code = "code-" + std::to_string(++serial_);
  codes_[code] = PendingCode{clientID, redirectURI, codeChallenge, nonce};
  return code;
}

// Shows no login page: each request is answered at once with a redirect that carries a new code. A
// field missing from the query reads as an empty string.
void FakeIdentityProvider::handleAuthorize(const RecordedRequest& request, ResponseWriter& writer) {
  auto query = decodeForm(request.query);
  std::string location;
  {
    std::lock_guard lock(mutex_);
    lastAuthorizationQuery_ = request.query;
    // This one client ID is exchanged for issuedClientID_. The code is bound to the issued ID and
    // the redirect reports it, so the client must use that ID, not the one it sent, to redeem the
    // code.
    const std::string clientID =
        query["client_id"] == "dynamic_agent_client" ? issuedClientID_ : query["client_id"];
    const std::string code = "code-" + std::to_string(++serial_);
    codes_[code] = PendingCode{clientID, query["redirect_uri"], query["code_challenge"], query["nonce"]};
    // The redirect URI is used as decoded, while the values are encoded again: a state of "a b"
    // returns as "a%20b".
    location = query["redirect_uri"] + "?code=" + percentEncodeValue(code) +
               "&state=" + percentEncodeValue(query["state"]) + "&client_id=" + percentEncodeValue(clientID);
  }
  writer.sendHead(302, {{"Location", location}, {"Content-Length", "0"}}, "Found");
}

// Each answer replaces both current tokens, so the previous refresh token stops working. With
// serial_ at 1, the new tokens are "access-2" and "refresh-2", plus any tails.
std::string FakeIdentityProvider::tokenAnswer(const std::string& clientID,
                                              const std::optional<std::string>& nonce, bool withIDToken) {
  // Called with mutex_ held.
  ++serial_;
  accessToken_ = "access-" + std::to_string(serial_);
  refreshToken_ = "refresh-" + std::to_string(serial_);
  if (tokenTail_) {
    accessToken_ += "-" + tokenTail_();
    refreshToken_ += "-" + tokenTail_();
  }
  // On a refresh, clientID refers to refreshClientID_ itself, and the assignment changes nothing.
  refreshClientID_ = clientID;
  nlohmann::json answer{{"access_token", accessToken_},
                        {"refresh_token", refreshToken_},
                        {"token_type", "Bearer"},
                        {"expires_in", lifetime_.count()},
                        {"scope", grantedScope_}};
  if (withIDToken) answer["id_token"] = makeIDToken(clientID, nonce, accessToken_);
  // The observer sees the tokens before the answer is sent. It runs under mutex_, so the rule for
  // the tail function holds for it too.
  if (issuedTokenObserver_) {
    issuedTokenObserver_(accessToken_);
    issuedTokenObserver_(refreshToken_);
    // get_ref passes the string inside the JSON value, where get would make another copy of the
    // token.
    if (withIDToken) issuedTokenObserver_(answer["id_token"].get_ref<const std::string&>());
  }
  return answer.dump();
}

// Both grants check and change state under the lock but release it before writing, so a slow
// client does not block other requests or the test's own calls.
void FakeIdentityProvider::handleToken(const RecordedRequest& request, ResponseWriter& writer) {
  auto form = decodeForm(request.body);
  std::unique_lock lock(mutex_);
  if (form["grant_type"] == "authorization_code") {
    ++codeExchanges_;
    const auto pending = codes_.find(form["code"]);
    // The client, the redirect URI and the PKCE verifier must all match: the verifier's SHA-256 in
    // base64url has to equal the challenge stored with the code. A failed attempt leaves the code
    // in place.
    if (pending == codes_.end() || pending->second.clientID != form["client_id"] ||
        pending->second.redirectURI != form["redirect_uri"] ||
        base64URLEncode(sha256(form["code_verifier"])) != pending->second.codeChallenge) {
      lock.unlock();
      answerJSON(writer, 400, R"({"error":"invalid_grant"})");
      return;
    }
    // Copied because erasing the entry ends its life. With the entry gone, a second exchange of
    // the same code gets invalid_grant.
    const auto code = pending->second;
    codes_.erase(pending);
    const auto body = tokenAnswer(code.clientID, code.nonce, true);
    lock.unlock();
    answerJSON(writer, 200, body);
    return;
  }
  if (form["grant_type"] == "refresh_token") {
    // Counted and announced before the wait, so that waitForRefreshRequests can see a refresh that
    // is still held.
    ++refreshRequests_;
    changed_.notify_all();
    // The wait gives up the lock meanwhile. Its result is not used: if the hold outlasts the
    // limit, the refresh goes on as if released.
    changed_.wait_for(lock, kDefaultTestWait, [&] { return !holdRefreshes_; });
    // Comes before the token check and leaves the tokens unchanged, so a retry with the same
    // refresh token can still succeed.
    if (!refreshFailures_.empty()) {
      const auto failure = refreshFailures_.front();
      refreshFailures_.pop_front();
      lock.unlock();
      answerJSON(writer, failure.status, failure.body);
      return;
    }
    if (form["refresh_token"] != refreshToken_ || form["client_id"] != refreshClientID_) {
      lock.unlock();
      answerJSON(writer, 400, R"({"error":"invalid_grant"})");
      return;
    }
    // A refresh has no authorization request behind it, so an ID token issued here carries no
    // nonce.
    const auto body = tokenAnswer(refreshClientID_, std::nullopt, refreshReturnsIDToken_);
    lock.unlock();
    answerJSON(writer, 200, body);
    return;
  }
  // Reached when grant_type is missing or is neither of the two above.
  lock.unlock();
  answerJSON(writer, 400, R"({"error":"unsupported_grant_type"})");
}

// Records the form whatever status it answers, so failed attempts show up in revocations() too.
// Scripted statuses are used up in order, and then the answer is 200. The current tokens are not
// touched.
void FakeIdentityProvider::handleRevoke(const RecordedRequest& request, ResponseWriter& writer) {
  int status = 200;
  {
    std::lock_guard lock(mutex_);
    revocations_.push_back(decodeForm(request.body));
    if (!revocationStatuses_.empty()) {
      status = revocationStatuses_.front();
      revocationStatuses_.pop_front();
    }
  }
  answerJSON(writer, status, "{}");
}

}  // namespace glossweave::testing
