/*
 * Checks the JSON layer over nlohmann's in both directions: reading, where a document keeps the
 * source text of its numbers so that decimals come out exact, and writing, which is compact,
 * sorted and keeps decimal digits. A test takes a node from root() and hands it back to the same
 * document's decimal() or numberText(), which answer empty for a node that is no number. Malformed
 * text makes parse throw, tryParse return an empty optional and parseText a discarded value.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace glossweave::json {
namespace {

TEST(JsonTest, DocumentKeepsTheExactTextOfNumbers) {
  auto doc = Document::parse(R"({"prices":[0.000003, 1e-7, 2.50, 12345678901234567890123],
                                "nested":{"a":[[0.1],{"b":0.30000000000000004}]},"count":7,"neg":-3})");
  const Json& prices = doc.root()["prices"];
  EXPECT_EQ(doc.decimal(prices[0])->toString(), "0.000003");
  EXPECT_EQ(doc.numberText(prices[1]), "1e-7");
  EXPECT_EQ(*doc.decimal(prices[2]), *Decimal::parse("2.5"));
  // Twenty-three digits fit neither a 64-bit integer nor the 53-bit precision of a double, so the
  // exact digits can come only from the kept text.
  EXPECT_EQ(doc.decimal(prices[3])->toString(), "12345678901234567890123");
  EXPECT_EQ(doc.decimal(doc.root()["nested"]["a"][0][0])->toString(), "0.1");
  EXPECT_EQ(doc.decimal(doc.root()["nested"]["a"][1]["b"])->toString(), "0.30000000000000004");
  EXPECT_EQ(doc.decimal(doc.root()["count"]), Decimal(7));
  EXPECT_EQ(doc.decimal(doc.root()["neg"]), Decimal(-3));
  EXPECT_FALSE(doc.decimal(doc.root()["nested"]).has_value());
}

TEST(JsonTest, DocumentSurvivesAMoveAndAScalarRoot) {
  auto doc = Document::parse("0.1");
  Document moved = std::move(doc);
  EXPECT_EQ(moved.decimal(moved.root())->toString(), "0.1");
}

// A repeated key keeps its last value, as nlohmann's own parser does; the text of a number it replaced
// must neither outlive it nor send the parser down a path that no longer exists.
TEST(JsonTest, RepeatedKeysKeepTheLastValueAndOnlyItsNumberText) {
  struct Case {
    const char* text;
    std::optional<std::string> numberText;  // of "a"
  };
  // In the last case the first array has numbers at indexes 0 and 1 while its replacement has only
  // index 0, so the text recorded for index 1 has no node left to belong to.
  const Case cases[] = {
      {R"({"a":1.5,"a":"x"})", std::nullopt},  {R"({"a":1.5,"a":7})", "7"},
      {R"({"a":1.5,"a":2.50})", "2.50"},       {R"({"a":{"b":1.5},"a":3})", "3"},
      {R"({"a":[1.5],"a":{}})", std::nullopt}, {R"({"a":[1.5,2.5],"a":[true]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = Document::tryParse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    EXPECT_EQ(doc->numberText(doc->root()["a"]), c.numberText) << c.text;
  }
  auto doc = Document::parse(R"({"a":[0.25,{"b":1.5}],"a":[true,{"b":0.75}]})");
  EXPECT_EQ(doc.numberText(doc.root()["a"][1]["b"]), "0.75");
  EXPECT_FALSE(doc.numberText(doc.root()["a"][0]).has_value());
}

TEST(JsonTest, MalformedTextIsAParseError) {
  using namespace std::string_literals;
  // A NUL byte is no end of the text: the text goes on after it, or holds a control character.
  for (const std::string& bad : {""s, "{"s, "[1,]"s, "{\"a\":}"s, "nul"s, "{\"a\":1}x"s,
                                 "{\"a\":1}\0{\"b\":2}"s, "{\"a\":1}\0"s, "{\"a\":\"x\0y\"}"s}) {
    // The s suffix keeps the full length of a literal with a NUL in it; as a plain C string the
    // seventh text would end after {"a":1} and be valid.
    EXPECT_THROW(Document::parse(bad), ParseError) << bad;
    EXPECT_FALSE(Document::tryParse(bad).has_value()) << bad;
    EXPECT_TRUE(parseText(bad).is_discarded()) << bad;
  }
  EXPECT_EQ(parseText(R"({"a":[1,{"b":2}]})"), Json::parse(R"({"a":[1,{"b":2}]})"));
}

TEST(JsonTest, ParseTextRefusesNestingBeyondTheDepthGiven) {
  // The outermost container is inside no other; each level adds one.
  EXPECT_FALSE(parseText("[[[]]]", 2).is_discarded());
  // The fourth array lies inside three others, so its depth is 3, one over the limit; the text
  // above stops at depth 2.
  EXPECT_TRUE(parseText("[[[[]]]]", 2).is_discarded());
  EXPECT_FALSE(parseText("[[[[]]]]").is_discarded());
}

TEST(JsonTest, WriterIsCompactSortedAndEscapesSlashes) {
  Json value = {{"zeta", "a/b \"q\" \\ \n\t\x01"}, {"alpha", {1, 2.5, true, nullptr}}, {"mid", "한국어 😀"}};
  EXPECT_EQ(write(value),
            R"({"alpha":[1,2.5,true,null],"mid":"한국어 😀","zeta":"a\/b \"q\" \\ \n\t\u0001"})");
}

TEST(JsonTest, DecimalsWriteWithTheirExactDigitsAndReadBack) {
  Json value = {{"price", decimalValue(*Decimal::parse("0.0000030"))},
                {"big", decimalValue(*Decimal::parse("1e30"))}};
  std::string text = write(value);
  // 1e30 is written out as a 1 and thirty zeros, and 0.0000030 loses its last zero.
  EXPECT_EQ(text, R"({"big":1000000000000000000000000000000,"price":0.000003})");
  auto doc = Document::parse(text);
  EXPECT_EQ(doc.decimal(doc.root()["price"]), Decimal::parse("0.000003"));
  EXPECT_EQ(decimalOf(value["price"]), Decimal::parse("0.000003"));
  EXPECT_EQ(decimalOf(Json(5)), Decimal(5));
  EXPECT_FALSE(decimalOf(Json("5")).has_value());
}

}  // namespace
}  // namespace glossweave::json
