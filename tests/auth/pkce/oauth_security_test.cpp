#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/oauth_security.h"
#include "auth/url_safe_encoding.h"

namespace glossweave {
namespace {

bool isURLSafe(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(OAuthSecurityTest, RandomStringsAreFortyThreeURLSafeCharactersAndDiffer) {
  std::string first = OAuthSecurity::randomURLSafeString();
  std::string second = OAuthSecurity::randomURLSafeString();
  EXPECT_EQ(first.size(), 43u);
  EXPECT_EQ(second.size(), 43u);
  EXPECT_TRUE(isURLSafe(first));
  EXPECT_TRUE(isURLSafe(second));
  EXPECT_NE(first, second);
  // Every draw decodes back to exactly 32 bytes.
  EXPECT_EQ(decodeBase64URL(first)->size(), 32u);
}

TEST(OAuthSecurityTest, ChallengeMatchesTheWorkedExampleOfRFC7636) {
  EXPECT_EQ(OAuthSecurity::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(OAuthSecurity::challenge("").size(), 43u);
  EXPECT_TRUE(isURLSafe(OAuthSecurity::challenge("")));
}

TEST(OAuthSecurityTest, EqualComparesWholeByteSequences) {
  EXPECT_TRUE(OAuthSecurity::equal("state-value", "state-value"));
  EXPECT_TRUE(OAuthSecurity::equal("", ""));
  EXPECT_FALSE(OAuthSecurity::equal("", "a"));
  EXPECT_FALSE(OAuthSecurity::equal("abc", "abcd"));
  EXPECT_FALSE(OAuthSecurity::equal("abcd", "abce"));
  EXPECT_FALSE(OAuthSecurity::equal("\xC3\xA9", "e"));
}

struct DecodeCase {
  const char* text;
  std::optional<std::vector<std::uint8_t>> bytes;
};

class Base64URLDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64URLDecodeTest, DecodesOnlyCanonicalUnpaddedText) {
  EXPECT_EQ(decodeBase64URL(GetParam().text), GetParam().bytes) << "text: " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64URLDecodeTest,
    ::testing::Values(DecodeCase{"", std::nullopt}, DecodeCase{"A", std::nullopt},
                      DecodeCase{"AA", std::vector<std::uint8_t>{0}}, DecodeCase{"AB", std::nullopt},
                      DecodeCase{"AA==", std::nullopt}, DecodeCase{"AAA=", std::nullopt},
                      DecodeCase{"+/+/", std::nullopt}, DecodeCase{"ab/c", std::nullopt},
                      DecodeCase{"-_-_", std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}},
                      DecodeCase{"____", std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}},
                      DecodeCase{"-_", std::nullopt}, DecodeCase{"AAAAA", std::nullopt},
                      DecodeCase{"AA AA", std::nullopt}, DecodeCase{"\xC3\xA9\xC3\xA9", std::nullopt},
                      DecodeCase{"aGVsbG8", std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}}));

TEST(Base64URLEncodeTest, EncodingRoundTripsEveryLength) {
  std::vector<std::uint8_t> bytes;
  for (int length = 0; length < 40; ++length) {
    std::string text = encodeBase64URL(bytes);
    EXPECT_TRUE(isURLSafe(text));
    if (length > 0) {
      EXPECT_EQ(decodeBase64URL(text), bytes);
    }
    bytes.push_back(static_cast<std::uint8_t>(251 - 7 * length));
  }
}

}  // namespace
}  // namespace glossweave
