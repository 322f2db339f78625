#pragma once

// Checking an OpenID Connect ID token of the ChatGPT identity provider (RS256) against the provider's
// published signing keys, and turning its claims into the account's verified identity.

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "auth/account_values.h"

namespace glossweave {

// The identity taken from a validated ID token.
struct VerifiedIdentity {
  std::string issuer;
  std::string subject;
  std::string displayName;
  std::optional<std::string> email;

  bool operator==(const VerifiedIdentity&) const = default;
};

// JSON keys "issuer", "subject", "displayName" and "email" (left out when absent). Decoding throws
// nlohmann::json::exception when a required key is missing or mistyped.
void to_json(nlohmann::json& json, const VerifiedIdentity& identity);
void from_json(const nlohmann::json& json, VerifiedIdentity& identity);

// One key of the provider's key-set document; other members are ignored.
struct JSONWebKey {
  std::string kty;
  std::optional<std::string> kid;
  std::optional<std::string> use;
  std::optional<std::string> alg;
  std::optional<std::vector<std::string>> keyOps;  // "key_ops"
  std::optional<std::string> n;                    // RSA modulus, unpadded base64url of its big-endian bytes
  std::optional<std::string> e;                    // RSA public exponent, likewise

  bool operator==(const JSONWebKey&) const = default;
};

struct JSONWebKeySet {
  std::vector<JSONWebKey> keys;

  // Decodes the key-set document; one malformed key makes the whole document undecodable.
  // Fails with ChatGPTAuthError::invalidResponse.
  static JSONWebKeySet decode(std::string_view body);

  bool operator==(const JSONWebKeySet&) const = default;
};

void from_json(const nlohmann::json& json, JSONWebKey& key);
void from_json(const nlohmann::json& json, JSONWebKeySet& keySet);

// Holds only the accepted issuer; every failure, whatever its cause, is ChatGPTAuthError::invalidIdentity.
class IDTokenValidator {
 public:
  // `issuer` is the identity provider whose tokens are accepted (OpenIDProviderSettings::issuer).
  explicit IDTokenValidator(std::string issuer) : issuer_(std::move(issuer)) {}

  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
  };
  using PublicKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

  // Limits of the accepted tokens and keys.
  static constexpr std::size_t maximumTokenBytes = 65535;
  static constexpr int minimumModulusBits = 2048;
  static constexpr int maximumModulusBits = 8192;
  static constexpr std::size_t maximumExponentBytes = 8;
  static constexpr std::chrono::seconds clockLeeway{60};

  // Validates a compact ID token: RS256 signature by exactly one qualifying key of `jwks`, issuer,
  // audience and authorised party, times with 60 s of leeway, nonce (required on a code exchange,
  // compared when present), and the "at_hash" and "c_hash" claims (the latter only when a code is
  // given). Returns the identity with its display name ("ChatGPT" when the token names nobody).
  VerifiedIdentity validate(std::string_view token, const JSONWebKeySet& jwks, std::string_view clientID,
                            std::string_view nonce, bool requireNonce, std::string_view accessToken,
                            std::optional<std::string_view> authorizationCode,
                            std::chrono::system_clock::time_point now) const;

  // An RSA public key from a key's "n" and "e": modulus of 2048 to 8192 bits (leading zero bytes
  // ignored), exponent of at most 8 bytes, greater than 2 and odd.
  static PublicKey publicKey(const JSONWebKey& key);

  // The OpenID Connect left-half rule for SHA-256: `claimed` must equal base64url of the first
  // 16 bytes of SHA-256(value).
  static void verifyHash(std::string_view claimed, std::string_view value);

 private:
  std::string issuer_;
};

}  // namespace glossweave
