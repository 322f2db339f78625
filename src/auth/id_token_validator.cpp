/*
 * Turns a compact ID token into a VerifiedIdentity, or throws when a check fails. The token's
 * header names the key to pick from the JSONWebKeySet, publicKey builds an OpenSSL key from it,
 * and the signature is verified over the encoded text before the claims are parsed. The small JSON
 * readers throw ordinary standard exceptions on a missing or mistyped member; validate catches
 * them and reports invalidIdentity, while JSONWebKeySet::decode reports invalidResponse. The order
 * of steps in validate matters: a claim is not read until the signature over it has been accepted.
 */
#include "auth/id_token_validator.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include <nlohmann/json.hpp>

#include "auth/account_values.h"
#include "auth/chatgpt_auth_error.h"
#include "auth/oauth_security.h"
#include "auth/url_safe_encoding.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/unicode.h"

namespace glossweave {
namespace {

using JSON = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Being noreturn, it lets callers dereference an optional or pointer straight after the check that
// calls it.
[[noreturn]] void invalidIdentity() {
  throw ChatGPTAuthError(ChatGPTAuthError::Code::invalidIdentity);
}

// A member that may be missing or null; present with another type than T fails the decoding.
template <typename T>
std::optional<T> optionalMember(const JSON& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  return found->get<T>();
}

// A missing member makes at() throw; a null one fails the string test, so both count as errors
// here.
std::string requiredString(const JSON& object, const char* name) {
  const JSON& value = object.at(name);
  if (!value.is_string()) throw std::invalid_argument(name);
  return value.get<std::string>();
}

// Accepts whole and fractional JSON numbers alike, as a double. A quoted number such as
// "1700000000" is a string and is rejected.
double requiredNumber(const JSON& object, const char* name) {
  const JSON& value = object.at(name);
  if (!value.is_number()) throw std::invalid_argument(name);
  return value.get<double>();
}

std::optional<double> optionalNumber(const JSON& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_number()) throw std::invalid_argument(name);
  return found->get<double>();
}

std::optional<std::string> optionalString(const JSON& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw std::invalid_argument(name);
  return found->get<std::string>();
}

// One element that is not a string fails the whole list. An empty array yields an empty vector,
// which callers can tell apart from nullopt for a missing or null member.
std::optional<std::vector<std::string>> optionalStrings(const JSON& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_array()) throw std::invalid_argument(name);
  std::vector<std::string> values;
  for (const JSON& item : *found) {
    if (!item.is_string()) throw std::invalid_argument(name);
    values.push_back(item.get<std::string>());
  }
  return values;
}

struct Header {
  std::string alg;
  std::string kid;
  std::optional<std::string> typ;
  std::optional<std::vector<std::string>> crit;
  std::optional<bool> b64;
};

// The claims in decoded form but not yet judged: decoding checks types, validate checks values.
// The times are seconds since 1970 and may have fractions.
struct Claims {
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;
  double exp = 0;
  double iat = 0;
  std::optional<double> nbf;
  std::optional<std::string> azp, nonce, name, email, atHash, cHash;
};

JSON parseObject(const Bytes& bytes) {
  JSON object = json::parseText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Arrays, bare strings and numbers are valid JSON but carry no members; a discarded parse result
  // fails this test too.
  if (!object.is_object()) throw std::invalid_argument("not an object");
  return object;
}

Header decodeHeader(const Bytes& bytes) {
  JSON object = parseObject(bytes);
  Header header;
  header.alg = requiredString(object, "alg");
  header.kid = requiredString(object, "kid");
  header.typ = optionalString(object, "typ");
  header.crit = optionalStrings(object, "crit");
  auto b64 = object.find("b64");
  if (b64 != object.end() && !b64->is_null()) {
    if (!b64->is_boolean()) throw std::invalid_argument("b64");
    header.b64 = b64->get<bool>();
  }
  return header;
}

Claims decodeClaims(const Bytes& bytes) {
  JSON object = parseObject(bytes);
  Claims claims;
  claims.iss = requiredString(object, "iss");
  claims.sub = requiredString(object, "sub");
  const JSON& aud = object.at("aud");
  // Both permitted shapes end up as a list: "app" becomes {"app"}, and ["app","other"] keeps its
  // two entries. An empty array decodes without error but fails the audience check in validate, as
  // no entry can equal the client ID.
  if (aud.is_string()) {
    claims.aud.push_back(aud.get<std::string>());
  } else if (aud.is_array()) {
    for (const JSON& value : aud) {
      if (!value.is_string()) throw std::invalid_argument("aud");
      claims.aud.push_back(value.get<std::string>());
    }
  } else {
    throw std::invalid_argument("aud");
  }
  claims.exp = requiredNumber(object, "exp");
  claims.iat = requiredNumber(object, "iat");
  claims.nbf = optionalNumber(object, "nbf");
  claims.azp = optionalString(object, "azp");
  claims.nonce = optionalString(object, "nonce");
  claims.name = optionalString(object, "name");
  claims.email = optionalString(object, "email");
  claims.atHash = optionalString(object, "at_hash");
  claims.cHash = optionalString(object, "c_hash");
  return claims;
}

// The kid must be present and equal, and the type must be RSA. The members use, alg and key_ops
// restrict the key only if the provider sent them, so a key with none of the three still
// qualifies.
bool qualifies(const JSONWebKey& key, std::string_view kid) {
  if (!key.kid || *key.kid != kid) return false;
  if (key.kty != "RSA") return false;
  if (key.use && *key.use != "sig") return false;
  if (key.alg && *key.alg != "RS256") return false;
  // An empty key_ops list is present but lacks "verify", so it disqualifies the key, unlike a
  // missing one.
  if (key.keyOps && std::ranges::find(*key.keyOps, "verify") == key.keyOps->end()) return false;
  return true;
}

// For example 00 01 00 01 becomes 01 00 01. Input made up of zeros alone becomes empty, which
// publicKey must test for before it reads the first byte.
Bytes stripLeadingZeros(Bytes bytes) {
  auto first = std::ranges::find_if(bytes, [](std::uint8_t b) { return b != 0; });
  bytes.erase(bytes.begin(), first);
  return bytes;
}

// With an RSA key and no padding set, OpenSSL uses PKCS#1 v1.5, which together with SHA-256 is
// what RS256 means. OpenSSL answers 1 for a match and 0 or a negative number otherwise, hence the
// comparison with 1 instead of a plain truth test.
bool verifySignature(EVP_PKEY* key, std::string_view signingInput, const Bytes& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(signingInput.data()),
                          signingInput.size()) == 1;
}

double secondsSince1970(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

void to_json(JSON& object, const VerifiedIdentity& identity) {
  object =
      JSON{{"issuer", identity.issuer}, {"subject", identity.subject}, {"displayName", identity.displayName}};
  if (identity.email) object["email"] = *identity.email;
}

void from_json(const JSON& object, VerifiedIdentity& identity) {
  if (!object.is_object()) throw JSON::type_error::create(302, "identity is not an object", &object);
  identity.issuer = object.at("issuer").get<std::string>();
  identity.subject = object.at("subject").get<std::string>();
  identity.displayName = object.at("displayName").get<std::string>();
  identity.email = optionalMember<std::string>(object, "email");
}

// Only kty is required, so a set that also holds keys of other types, without n or e, still
// decodes. Such keys are passed over later by qualifies, and publicKey checks n and e itself.
void from_json(const JSON& object, JSONWebKey& key) {
  if (!object.is_object()) throw JSON::type_error::create(302, "key is not an object", &object);
  key.kty = object.at("kty").get<std::string>();
  key.kid = optionalMember<std::string>(object, "kid");
  key.use = optionalMember<std::string>(object, "use");
  key.alg = optionalMember<std::string>(object, "alg");
  key.keyOps = optionalMember<std::vector<std::string>>(object, "key_ops");
  key.n = optionalMember<std::string>(object, "n");
  key.e = optionalMember<std::string>(object, "e");
}

void from_json(const JSON& object, JSONWebKeySet& keySet) {
  if (!object.is_object()) throw JSON::type_error::create(302, "key set is not an object", &object);
  // Converts the elements through the JSONWebKey overload above, whose exception for one bad key
  // ends the whole conversion.
  keySet.keys = object.at("keys").get<std::vector<JSONWebKey>>();
}

JSONWebKeySet JSONWebKeySet::decode(std::string_view body) {
  try {
    const JSON parsed = json::parseText(body);
    if (parsed.is_discarded()) throw std::invalid_argument("malformed");
    return parsed.get<JSONWebKeySet>();
  } catch (const std::exception&) {
    throw ChatGPTAuthError(ChatGPTAuthError::Code::invalidResponse);
  }
}

void IDTokenValidator::KeyDeleter::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

IDTokenValidator::PublicKey IDTokenValidator::publicKey(const JSONWebKey& key) {
  if (!key.n || !key.e) invalidIdentity();
  auto modulusBytes = decodeBase64URL(*key.n);
  auto exponentBytes = decodeBase64URL(*key.e);
  if (!modulusBytes || !exponentBytes) invalidIdentity();
  // Leading zeros must go first: they would inflate the byte count on which the size limits and
  // the bit count below rest.
  Bytes modulus = stripLeadingZeros(std::move(*modulusBytes));
  Bytes exponentDigits = stripLeadingZeros(std::move(*exponentBytes));
  if (modulus.empty() || exponentDigits.empty()) invalidIdentity();

  // Eight bytes are what the 64-bit exponent can hold; with a ninth, the loop below would shift
  // the first byte out and test a different number. The bytes 01 00 01 accumulate as 1, 256,
  // 65537.
  if (exponentDigits.size() > maximumExponentBytes) invalidIdentity();
  std::uint64_t exponent = 0;
  for (std::uint8_t byte : exponentDigits) exponent = (exponent << 8) | byte;

  // Counts from the highest set bit. A modulus of 256 bytes starting with 0x80 has 2048 - 0 = 2048
  // bits and passes; one starting with 0x7F has 2048 - 1 = 2047 and is refused. front() relies on
  // the emptiness test above.
  const int modulusBits = static_cast<int>(8 * modulus.size()) - std::countl_zero(modulus.front());
  if (modulusBits < minimumModulusBits || modulusBits > maximumModulusBits) invalidIdentity();
  if (exponent <= 2 || exponent % 2 == 0) invalidIdentity();

  // The key is built from its two numbers by OpenSSL itself.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
      BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(
      BN_bin2bn(exponentDigits.data(), static_cast<int>(exponentDigits.size()), nullptr), BN_free);
  if (!n || !e) invalidIdentity();
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
  // The builder keeps pointers to the two numbers rather than copies, so n and e must stay alive
  // until OSSL_PARAM_BLD_to_param has run.
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    invalidIdentity();
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> parameters(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                     OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  if (!parameters || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, parameters.get()) != 1) {
    invalidIdentity();
  }
  // Takes ownership of the raw pointer at once, so the key is released if the next check throws.
  PublicKey imported(made);
  // Confirms that OpenSSL holds a modulus of the size that was checked against the limits.
  if (EVP_PKEY_get_bits(imported.get()) != modulusBits) invalidIdentity();
  return imported;
}

// SHA-256 gives 32 bytes, of which the first 16 are encoded and compared. An empty value is hashed
// like any other and does not skip the comparison.
void IDTokenValidator::verifyHash(std::string_view claimed, std::string_view value) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest.data());
  std::string expected = encodeBase64URL(std::span<const std::uint8_t>(digest.data(), 16));
  if (!OAuthSecurity::equal(claimed, expected)) invalidIdentity();
}

VerifiedIdentity IDTokenValidator::validate(std::string_view token, const JSONWebKeySet& jwks,
                                            std::string_view clientID, std::string_view nonce,
                                            bool requireNonce, std::string_view accessToken,
                                            std::optional<std::string_view> authorizationCode,
                                            std::chrono::system_clock::time_point now) const {
  // Checked first, so the splitting, decoding and parsing below work on input of bounded size.
  if (token.size() > maximumTokenBytes) invalidIdentity();

  std::vector<std::string_view> pieces;
  // Empty pieces are kept: "a..c" gives "a", "" and "c", and "a.b." gives an empty third piece.
  // Text without a dot gives one piece and fails the count below. The pieces are views into the
  // token.
  for (std::size_t start = 0;;) {
    std::size_t dot = token.find('.', start);
    pieces.push_back(
        token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() != 3) invalidIdentity();

  auto headerBytes = decodeBase64URL(pieces[0]);
  if (!headerBytes) invalidIdentity();
  auto payloadBytes = decodeBase64URL(pieces[1]);
  if (!payloadBytes) invalidIdentity();
  auto signature = decodeBase64URL(pieces[2]);
  if (!signature) invalidIdentity();

  Header header;
  try {
    header = decodeHeader(*headerBytes);
  } catch (const std::exception&) {
    invalidIdentity();
  }
  // The algorithm is fixed here, not taken from the token, so "none" or an HMAC algorithm is
  // refused before a key is chosen.
  if (header.alg != "RS256") invalidIdentity();
  if (header.kid.empty()) invalidIdentity();
  if (header.typ && !ascii::equalsIgnoringCase(*header.typ, "JWT")) invalidIdentity();
  // crit lists extensions that a recipient must understand; none are implemented here, so a token
  // naming one is refused.
  if (header.crit && !header.crit->empty()) invalidIdentity();
  // b64 set to false would mean that the signature covers the raw payload, whereas the check below
  // is made over the encoded one.
  if (header.b64 && !*header.b64) invalidIdentity();

  const JSONWebKey* selected = nullptr;
  // The loop goes on after the first match so that a second qualifying key is noticed. The pointer
  // refers into jwks, which must not change meanwhile.
  for (const JSONWebKey& key : jwks.keys) {
    if (!qualifies(key, header.kid)) continue;
    if (selected != nullptr) invalidIdentity();  // ambiguous: two keys qualify
    selected = &key;
  }
  if (selected == nullptr) invalidIdentity();
  PublicKey key = publicKey(*selected);

  // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key.
  if (signature->size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.get()))) invalidIdentity();
  // The signature covers the encoded text with its dot, not the decoded bytes. For "aaa.bb.cc" the
  // length is 3 + 1 + 2 = 6, giving "aaa.bb".
  std::string_view signingInput = token.substr(0, pieces[0].size() + 1 + pieces[1].size());
  if (!verifySignature(key.get(), signingInput, *signature)) invalidIdentity();

  Claims claims;
  try {
    claims = decodeClaims(*payloadBytes);
  } catch (const std::exception&) {
    invalidIdentity();
  }
  if (claims.iss != issuer_) invalidIdentity();
  if (claims.sub.empty()) invalidIdentity();
  if (std::ranges::find(claims.aud, clientID) == claims.aud.end()) invalidIdentity();
  // An infinite exp would pass the expiry comparison below and make the token valid for ever.
  if (!std::isfinite(claims.exp) || !std::isfinite(claims.iat)) invalidIdentity();

  const double current = secondsSince1970(now);
  const double leeway = static_cast<double>(clockLeeway.count());
  // With the current time at 1000 and 60 s of leeway, an exp of 941 passes and 940 fails; an iat
  // of 1060 passes and 1061 fails. The comparison of exp with iat gets no leeway, as both come
  // from the same token.
  if (!(claims.exp > current - leeway)) invalidIdentity();
  if (!(claims.iat <= current + leeway)) invalidIdentity();
  if (!(claims.exp > claims.iat)) invalidIdentity();
  if (claims.nbf && (!std::isfinite(*claims.nbf) || !(*claims.nbf <= current + leeway))) invalidIdentity();

  // Without azp, the audience must have exactly one entry, which the search above has shown to be
  // this client. With azp, further audiences are accepted as long as azp names this client.
  if (claims.azp) {
    if (*claims.azp != clientID) invalidIdentity();
  } else if (claims.aud.size() != 1) {
    invalidIdentity();
  }

  // requireNonce decides only whether the claim may be missing. A nonce that is present is
  // compared in either case, so callers must pass the expected value even when they do not require
  // one.
  if (requireNonce && !claims.nonce) invalidIdentity();
  if (claims.nonce && !OAuthSecurity::equal(*claims.nonce, nonce)) invalidIdentity();

  // Both hashes are checked only if the token carries them, and c_hash is passed over when the
  // caller has no code to compare it with.
  if (claims.atHash) verifyHash(*claims.atHash, accessToken);
  if (claims.cHash && authorizationCode) verifyHash(*claims.cHash, *authorizationCode);

  std::string name(unicode::trimWhitespaceAndNewlines(claims.name.value_or("")));
  std::string email(unicode::trimWhitespaceAndNewlines(claims.email.value_or("")));
  VerifiedIdentity identity;
  identity.issuer = claims.iss;
  identity.subject = claims.sub;
  // Trimming came first, so a name made only of white space falls through to the email, and a
  // blank email to the fixed text. A blank email is likewise left unset in the identity.
  identity.displayName = !name.empty() ? name : !email.empty() ? email : "ChatGPT";
  if (!email.empty()) identity.email = email;
  return identity;
}

}  // namespace glossweave
