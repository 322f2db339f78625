// The reader and writer of JSON that holds secrets agree with nlohmann's own: the same texts are
// accepted, they read as the same values, and a value is written back byte for byte as dump() writes it
// (the stored account record keeps its format).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret_json.h"

namespace glossweave {
namespace {

TEST(SecretJSONTest, ReadsAndWritesAsNlohmannDoes) {
  const std::vector<std::string> texts = {
      // accepted
      "{}",
      "[]",
      " \t\r\n{ \"a\" : 1 } \n",
      R"({"access_token":"a.b-c_d","expires_in":30,"scope":"openid profile","id_token":null})",
      R"({"e":"q\"b\\s\/b\bf\fn\nr\rt\t"})",
      R"({"u":"\u00e9\u4E2D\ud83d\ude00","raw":"é中😀","del":"")"
      "\x7f"
      R"("})",
      R"({"c":"\u0001\u001f"})",
      R"({"n":[0,-0,1.5,-2e3,1E+2,2.5e-3,18446744073709551615,-9223372036854775808,123456789012345678901234]})",
      R"([true,false,null,{"x":[[],{}]},"",[1,[2,[3]]]])",
      R"({"a":1,"a":"last wins"})",
      R"({"registration":{"clientID":"c","identity":{"email":null}},"version":1})",
      "\"alone\"",
      "42",
      // refused
      "",
      " ",
      "{",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "[1,]",
      "[1 2]",
      "{a:1}",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "tru",
      "nul",
      "{} {}",
      "\"unterminated",
      "\"\\x\"",
      "\"\\u12g4\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"a\x01b\"",
      "\"\xff\"",
      "\"\xc3\"",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const nlohmann::json expected = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    const SecretJSON read = parseSecretJSON(text);
    ASSERT_EQ(read.is_discarded(), expected.is_discarded());
    if (expected.is_discarded()) continue;
    EXPECT_EQ(nlohmann::json(read), expected);
    const SecretText written = dumpSecretJSON(read);
    EXPECT_EQ(std::string(written.data(), written.size()), expected.dump());
  }
}

}  // namespace
}  // namespace glossweave
