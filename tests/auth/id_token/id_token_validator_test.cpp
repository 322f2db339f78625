#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/account_values.h"
#include "auth/chatgpt_auth_error.h"
#include "auth/id_token_validator.h"
#include "auth/url_safe_encoding.h"
#include "support/test_rsa_keys.h"

namespace glossweave {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;

constexpr const char* kIssuer = "https://idp.example";
constexpr const char* kClientID = "client-abc";
constexpr const char* kNonce = "nonce-123";
constexpr const char* kAccessToken = "access-token-value";
constexpr const char* kCode = "authorization-code";

std::string hashClaim(const std::string& value) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
  return encodeBase64URL(std::span<const std::uint8_t>(digest, 16));
}

std::vector<std::uint8_t> bignumBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  EVP_PKEY_get_bn_param(key, name, &number);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, bytes.data());
  BN_free(number);
  return bytes;
}

// A fixed test key, signing tokens as the identity provider would.
class TestSigner {
 public:
  TestSigner(testing::TestRsaKeyPair pair, std::string kid)
      : key_(testing::loadTestRsaKey(pair)), kid_(std::move(kid)) {}

  JSONWebKey jwk() const {
    JSONWebKey key;
    key.kty = "RSA";
    key.kid = kid_;
    key.use = "sig";
    key.alg = "RS256";
    key.n = encodeBase64URL(bignumBytes(key_.get(), OSSL_PKEY_PARAM_RSA_N));
    key.e = encodeBase64URL(bignumBytes(key_.get(), OSSL_PKEY_PARAM_RSA_E));
    return key;
  }

  std::string sign(const std::string& header, const std::string& payload) const {
    std::string input = encodeBase64URL(header) + "." + encodeBase64URL(payload);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    std::size_t length = 0;
    EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::vector<std::uint8_t> signature(length);
    EVP_DigestSign(context.get(), signature.data(), &length,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    signature.resize(length);
    return input + "." + encodeBase64URL(signature);
  }

  const std::string& kid() const { return kid_; }

 private:
  IDTokenValidator::PublicKey key_;
  std::string kid_;
};

const TestSigner& signer2048() {
  static const TestSigner signer(testing::TestRsaKeyPair::bits2048, "key-2048");
  return signer;
}

class IDTokenValidatorTest : public ::testing::Test {
 protected:
  // A time with whole seconds, so that the leeway edges are exact.
  const Clock::time_point now_ = Clock::time_point{} + std::chrono::seconds(1'800'000'000);
  const double t_ = 1'800'000'000;

  json header() const { return {{"alg", "RS256"}, {"kid", signer2048().kid()}, {"typ", "JWT"}}; }

  json claims() const {
    return {{"iss", std::string(kIssuer)},
            {"sub", "user-1"},
            {"aud", kClientID},
            {"exp", t_ + 3600},
            {"iat", t_ - 10},
            {"nonce", kNonce},
            {"name", "Ada Lovelace"},
            {"email", "ada@example.com"},
            {"at_hash", hashClaim(kAccessToken)},
            {"c_hash", hashClaim(kCode)}};
  }

  JSONWebKeySet keys() const { return JSONWebKeySet{{signer2048().jwk()}}; }

  std::string token(const json& tokenHeader, const json& tokenClaims,
                    const TestSigner& signer = signer2048()) const {
    return signer.sign(tokenHeader.dump(), tokenClaims.dump());
  }

  VerifiedIdentity validate(const std::string& token, bool requireNonce = true,
                            std::optional<std::string_view> code = kCode) const {
    return validateWith(token, keys(), requireNonce, code);
  }

  VerifiedIdentity validateWith(const std::string& token, const JSONWebKeySet& set, bool requireNonce = true,
                                std::optional<std::string_view> code = kCode) const {
    return IDTokenValidator(kIssuer).validate(token, set, kClientID, kNonce, requireNonce, kAccessToken, code,
                                              now_);
  }

  bool accepts(const std::string& token, bool requireNonce = true,
               std::optional<std::string_view> code = kCode) const {
    try {
      validate(token, requireNonce, code);
      return true;
    } catch (const ChatGPTAuthError& error) {
      EXPECT_EQ(error.code(), ChatGPTAuthError::Code::invalidIdentity);
      return false;
    }
  }

  bool acceptsClaims(const std::function<void(json&)>& change, bool requireNonce = true,
                     std::optional<std::string_view> code = kCode) const {
    json changed = claims();
    change(changed);
    return accepts(token(header(), changed), requireNonce, code);
  }
};

TEST_F(IDTokenValidatorTest, AcceptsTokensSignedWith2048And4096BitKeys) {
  VerifiedIdentity identity = validate(token(header(), claims()));
  EXPECT_EQ(identity, (VerifiedIdentity{std::string(kIssuer), "user-1", "Ada Lovelace",
                                        std::string("ada@example.com")}));

  TestSigner large(testing::TestRsaKeyPair::bits4096, "key-4096");
  json largeHeader = header();
  largeHeader["kid"] = "key-4096";
  JSONWebKeySet set{{signer2048().jwk(), large.jwk()}};
  EXPECT_EQ(validateWith(token(largeHeader, claims(), large), set).subject, "user-1");
}

TEST_F(IDTokenValidatorTest, RefusesTamperedAndMalformedTokens) {
  const std::string good = token(header(), claims());
  const std::size_t firstDot = good.find('.');
  const std::size_t lastDot = good.rfind('.');

  json otherClaims = claims();
  otherClaims["sub"] = "someone-else";
  std::string tampered =
      good.substr(0, firstDot + 1) + encodeBase64URL(otherClaims.dump()) + good.substr(lastDot);
  EXPECT_FALSE(accepts(tampered));

  EXPECT_FALSE(accepts(good + ".extra"));
  EXPECT_FALSE(accepts(good.substr(0, lastDot + 1)));                                 // empty signature
  EXPECT_FALSE(accepts(good.substr(0, firstDot) + ".." + good.substr(lastDot + 1)));  // empty payload
  EXPECT_FALSE(accepts(good + "="));
  // A signature one byte shorter than the modulus.
  auto signature = decodeBase64URL(good.substr(lastDot + 1));
  signature->pop_back();
  EXPECT_FALSE(accepts(good.substr(0, lastDot + 1) + encodeBase64URL(*signature)));
  EXPECT_FALSE(accepts(signer2048().sign("not json", claims().dump())));
  EXPECT_FALSE(accepts(signer2048().sign(header().dump(), "[1,2]")));
}

TEST_F(IDTokenValidatorTest, LengthLimitIsCheckedBeforeAnythingElse) {
  // Pads a claim until the whole token has exactly `length` bytes.
  auto tokenOfLength = [&](std::size_t length) {
    for (int headerPad = 0; headerPad < 4; ++headerPad) {
      json padded = header();
      padded["x"] = std::string(static_cast<std::size_t>(headerPad), 'h');
      std::string base = token(padded, claims());
      for (std::size_t pad = length > base.size() + 100 ? (length - base.size()) * 3 / 4 - 40 : 0;
           pad < (length - base.size()) * 3 / 4 + 40; ++pad) {
        json padClaims = claims();
        padClaims["pad"] = std::string(pad, 'p');
        std::string candidate = token(padded, padClaims);
        if (candidate.size() == length) return candidate;
      }
    }
    return std::string();
  };
  std::string longest = tokenOfLength(65535);
  std::string tooLong = tokenOfLength(65536);
  ASSERT_EQ(longest.size(), 65535u);
  ASSERT_EQ(tooLong.size(), 65536u);
  EXPECT_TRUE(accepts(longest));
  EXPECT_FALSE(accepts(tooLong));
}

struct HeaderCase {
  const char* name;
  std::function<void(json&)> change;
  bool accepted;
};

class IDTokenHeaderTest : public IDTokenValidatorTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(IDTokenHeaderTest, HeaderRules) {
  json changed = header();
  GetParam().change(changed);
  EXPECT_EQ(accepts(token(changed, claims())), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IDTokenHeaderTest,
    ::testing::Values(HeaderCase{"LowerCaseAlg", [](json& h) { h["alg"] = "rs256"; }, false},
                      HeaderCase{"OtherAlg", [](json& h) { h["alg"] = "RS512"; }, false},
                      HeaderCase{"NoneAlg", [](json& h) { h["alg"] = "none"; }, false},
                      HeaderCase{"EmptyKid", [](json& h) { h["kid"] = ""; }, false},
                      HeaderCase{"NumericKid", [](json& h) { h["kid"] = 7; }, false},
                      HeaderCase{"LowerCaseTyp", [](json& h) { h["typ"] = "jwt"; }, true},
                      HeaderCase{"NoTyp", [](json& h) { h.erase("typ"); }, true},
                      HeaderCase{"OtherTyp", [](json& h) { h["typ"] = "at+jwt"; }, false},
                      HeaderCase{"EmptyCrit", [](json& h) { h["crit"] = json::array(); }, true},
                      HeaderCase{"Crit", [](json& h) { h["crit"] = {"exp"}; }, false},
                      HeaderCase{"B64True", [](json& h) { h["b64"] = true; }, true},
                      HeaderCase{"B64False", [](json& h) { h["b64"] = false; }, false},
                      HeaderCase{"UnknownKid", [](json& h) { h["kid"] = "other"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IDTokenValidatorTest, ExactlyOneKeyMustQualify) {
  const std::string good = token(header(), claims());
  JSONWebKey key = signer2048().jwk();

  // Two candidates are ambiguous, even though one of them would verify.
  TestSigner other(testing::TestRsaKeyPair::other2048, signer2048().kid());
  EXPECT_THROW(validateWith(good, JSONWebKeySet{{key, other.jwk()}}), ChatGPTAuthError);

  // Keys that cannot be chosen are skipped, so the right one stands alone.
  JSONWebKey signOnly = other.jwk();
  signOnly.keyOps = std::vector<std::string>{"sign"};
  JSONWebKey encryption = other.jwk();
  encryption.use = "enc";
  JSONWebKey anonymous = other.jwk();
  anonymous.kid.reset();
  JSONWebKey otherAlgorithm = other.jwk();
  otherAlgorithm.alg = "RS384";
  EXPECT_NO_THROW(validateWith(good, JSONWebKeySet{{signOnly, encryption, anonymous, otherAlgorithm, key}}));

  JSONWebKey verifying = key;
  verifying.keyOps = std::vector<std::string>{"sign", "verify"};
  verifying.use.reset();
  verifying.alg.reset();
  EXPECT_NO_THROW(validateWith(good, JSONWebKeySet{{verifying}}));

  JSONWebKey withoutKid = key;
  withoutKid.kid.reset();
  EXPECT_THROW(validateWith(good, JSONWebKeySet{{withoutKid}}), ChatGPTAuthError);
  EXPECT_THROW(validateWith(good, JSONWebKeySet{}), ChatGPTAuthError);
}

TEST_F(IDTokenValidatorTest, KeyImportRules) {
  const JSONWebKey key = signer2048().jwk();
  auto withExponent = [&](std::vector<std::uint8_t> exponent) {
    JSONWebKey changed = key;
    changed.e = encodeBase64URL(exponent);
    return changed;
  };
  auto imports = [](const JSONWebKey& candidate) {
    try {
      return IDTokenValidator::publicKey(candidate) != nullptr;
    } catch (const ChatGPTAuthError&) {
      return false;
    }
  };
  EXPECT_TRUE(imports(key));
  EXPECT_TRUE(imports(withExponent({0x01, 0x00, 0x01})));
  EXPECT_TRUE(imports(withExponent({0x00, 0x00, 0x01, 0x00, 0x01})));
  EXPECT_TRUE(imports(withExponent({0x03})));
  EXPECT_FALSE(imports(withExponent({0x02})));
  EXPECT_FALSE(imports(withExponent({0x01})));
  EXPECT_FALSE(imports(withExponent({0x01, 0x00, 0x02})));
  EXPECT_FALSE(imports(withExponent({0x00})));
  EXPECT_TRUE(imports(withExponent({0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x01})));
  EXPECT_FALSE(imports(withExponent({0x01, 0, 0, 0, 0, 0, 0, 0, 0x01})));

  std::vector<std::uint8_t> modulus = *decodeBase64URL(*key.n);
  JSONWebKey leadingZero = key;
  std::vector<std::uint8_t> padded = modulus;
  padded.insert(padded.begin(), 0x00);
  leadingZero.n = encodeBase64URL(padded);
  EXPECT_TRUE(imports(leadingZero));
  EXPECT_NO_THROW(validateWith(token(header(), claims()), JSONWebKeySet{{leadingZero}}));

  TestSigner small(testing::TestRsaKeyPair::bits2047, "key-2047");
  EXPECT_FALSE(imports(small.jwk()));
  JSONWebKey huge = key;
  std::vector<std::uint8_t> hugeModulus(1025, 0xA5);
  hugeModulus[0] = 0x01;  // 8193 bits
  huge.n = encodeBase64URL(hugeModulus);
  EXPECT_FALSE(imports(huge));
  hugeModulus.push_back(0xA5);  // 8201 bits
  huge.n = encodeBase64URL(hugeModulus);
  EXPECT_FALSE(imports(huge));

  JSONWebKey missing = key;
  missing.e.reset();
  EXPECT_FALSE(imports(missing));
}

TEST_F(IDTokenValidatorTest, TimesHaveSixtySecondsOfLeeway) {
  EXPECT_TRUE(acceptsClaims([&](json& c) {
    c["exp"] = t_ - 59;
    c["iat"] = t_ - 100;
  }));
  EXPECT_FALSE(acceptsClaims([&](json& c) {
    c["exp"] = t_ - 60;
    c["iat"] = t_ - 100;
  }));
  EXPECT_TRUE(acceptsClaims([&](json& c) { c["iat"] = t_ + 60; }));
  EXPECT_FALSE(acceptsClaims([&](json& c) { c["iat"] = t_ + 61; }));
  EXPECT_TRUE(acceptsClaims([&](json& c) { c["nbf"] = t_ + 60; }));
  EXPECT_FALSE(acceptsClaims([&](json& c) { c["nbf"] = t_ + 61; }));
  EXPECT_FALSE(acceptsClaims([&](json& c) { c["exp"] = c["iat"]; }));
  EXPECT_TRUE(acceptsClaims([&](json& c) { c["exp"] = t_ + 0.5; }));
  EXPECT_FALSE(acceptsClaims([&](json& c) { c["exp"] = "soon"; }));
  EXPECT_FALSE(acceptsClaims([&](json& c) { c.erase("iat"); }));
}

TEST_F(IDTokenValidatorTest, IssuerSubjectAudienceAndAuthorisedParty) {
  EXPECT_FALSE(acceptsClaims([](json& c) { c["iss"] = std::string(kIssuer) + "/"; }));
  EXPECT_FALSE(acceptsClaims([](json& c) { c["sub"] = ""; }));
  EXPECT_FALSE(acceptsClaims([](json& c) { c["aud"] = "someone-else"; }));
  EXPECT_TRUE(acceptsClaims([](json& c) { c["aud"] = {kClientID}; }));
  EXPECT_FALSE(acceptsClaims([](json& c) { c["aud"] = {kClientID, "other"}; }));
  EXPECT_TRUE(acceptsClaims([](json& c) {
    c["aud"] = {kClientID, "other"};
    c["azp"] = kClientID;
  }));
  EXPECT_FALSE(acceptsClaims([](json& c) { c["azp"] = "other"; }));
  EXPECT_FALSE(acceptsClaims([](json& c) { c["aud"] = json::array(); }));
  EXPECT_FALSE(acceptsClaims([](json& c) { c["aud"] = 5; }));
}

TEST_F(IDTokenValidatorTest, NonceIsRequiredOnCodeExchangeAndComparedWhenPresent) {
  EXPECT_FALSE(acceptsClaims([](json& c) { c.erase("nonce"); }, /*requireNonce=*/true));
  EXPECT_TRUE(acceptsClaims([](json& c) { c.erase("nonce"); }, /*requireNonce=*/false, std::nullopt));
  EXPECT_TRUE(acceptsClaims([](json& c) { c["nonce"] = nullptr; }, /*requireNonce=*/false, std::nullopt));
  EXPECT_FALSE(acceptsClaims([](json& c) { c["nonce"] = "other"; }, /*requireNonce=*/false, std::nullopt));
  EXPECT_FALSE(acceptsClaims([](json& c) { c["nonce"] = "other"; }, /*requireNonce=*/true));
}

TEST_F(IDTokenValidatorTest, HashClaimsCoverTheAccessTokenAndTheCode) {
  EXPECT_FALSE(acceptsClaims([](json& c) { c["at_hash"] = hashClaim("another access token"); }));
  EXPECT_FALSE(acceptsClaims([](json& c) { c["c_hash"] = hashClaim("another code"); }));
  // Without a code (a refresh) the code hash is ignored.
  EXPECT_TRUE(acceptsClaims([](json& c) { c["c_hash"] = hashClaim("another code"); }, false, std::nullopt));
  EXPECT_TRUE(acceptsClaims([](json& c) {
    c.erase("at_hash");
    c.erase("c_hash");
  }));
}

TEST_F(IDTokenValidatorTest, DisplayNameFallsBackToTheEmailThenToChatGPT) {
  json blankName = claims();
  blankName["name"] = "   ";
  blankName["email"] = "  ada@example.com \n";
  VerifiedIdentity fromEmail = validate(token(header(), blankName));
  EXPECT_EQ(fromEmail.displayName, "ada@example.com");
  EXPECT_EQ(fromEmail.email, "ada@example.com");

  json anonymous = claims();
  anonymous.erase("name");
  anonymous.erase("email");
  VerifiedIdentity nobody = validate(token(header(), anonymous));
  EXPECT_EQ(nobody.displayName, "ChatGPT");
  EXPECT_EQ(nobody.email, std::nullopt);
}

TEST(JSONWebKeySetTest, OneMalformedKeySpoilsTheDocument) {
  EXPECT_EQ(
      JSONWebKeySet::decode(R"({"keys":[{"kty":"RSA","kid":"a","n":"AQAB","e":"AQAB","x":1}]})").keys.size(),
      1u);
  for (const char* body :
       {R"({"keys":[{"kty":"RSA"},{"kid":"b"}]})", R"({"keys":[{"kty":5}]})",
        R"({"keys":[{"kty":"RSA","key_ops":"verify"}]})", R"({"other":[]})", "[]", "not json"}) {
    try {
      JSONWebKeySet::decode(body);
      ADD_FAILURE() << body;
    } catch (const ChatGPTAuthError& error) {
      EXPECT_EQ(error.code(), ChatGPTAuthError::Code::invalidResponse) << body;
    }
  }
}

}  // namespace
}  // namespace glossweave
