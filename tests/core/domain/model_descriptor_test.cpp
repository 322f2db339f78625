/*
 * Checks the JSON form of model descriptors and related domain types, along with their equality
 * and displayed names. Descriptors built in code go through toJson and json::write, come back
 * through fromJsonText, and are compared whole. Writing is strict: keys are in alphabetical order
 * and absent optionals are left out, so stored text stays the same byte for byte. Reading accepts
 * unknown keys, exponents and null for an absent optional, but a wrong type, a missing required
 * key or an unknown case throws JsonDecodingError.
 */
#include "core/domain/model_descriptor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/domain/json_coding.h"
#include "core/domain/provider_descriptor.h"
#include "localization/l10n.h"
#include "support/test_paths.h"

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Only for literals known to parse, because the optional is dereferenced unchecked.
Decimal dec(const char* text) {
  return *Decimal::parse(text);
}

// 2026-01-01 00:00:00.5 UTC: 788918400.5 s after 2001-01-01.
Clock::time_point newYear2026() {
  // The clock counts from 1970 and the stored form from 2001, which is 978307200 s later:
  // 1767225600 - 978307200 = 788918400. The 500 ms show that fractions of a second survive.
  return Clock::time_point(std::chrono::seconds(1767225600)) + 500ms;
}

// Has to match the fixture file field by field, so a change here needs the same change there.
// Every optional is set, and the price of zero is a real value, not a missing one.
ModelDescriptor storedModel() {
  return ModelDescriptor{
      .reference = {ProviderID{"openrouter"}, "vendor/test-model"},
      .name = "Test Model / Preview",
      .reasoningOptions = {ReasoningOption::automatic(), {"high", "High"}},
      .defaultReasoningOptionID = "automatic",
      .charge = ModelCharge::credits,
      .freeAccess = FreeModelAccess::unknown,
      .pricing = ModelPricing{dec("0.0000025"), dec("0.00001"), dec("0")},
      .contextLength = 128000,
      .expiresAt = newYear2026(),
      .supportsText = true,
  };
}

// The counterpart with every optional empty; tests set or spoil single fields on top of it.
ModelDescriptor bareModel() {
  return ModelDescriptor{
      .reference = {ProviderID{"chatgpt"}, "gpt-test"},
      .name = "GPT Test",
      .reasoningOptions = {},
      .defaultReasoningOptionID = "automatic",
      .charge = ModelCharge::subscription,
      .freeAccess = FreeModelAccess::unknown,
      .pricing = std::nullopt,
      .contextLength = std::nullopt,
      .expiresAt = std::nullopt,
      .supportsText = true,
  };
}

// A file that cannot be opened gives an empty string, so the test using it then fails on the text.
// Trailing newlines are cut because json::write ends without one.
std::string readFixture(const char* name) {
  std::ifstream file(testing::sourceDir() / "tests/core/domain/fixtures" / name);
  std::stringstream contents;
  contents << file.rdbuf();
  std::string text = contents.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string encode(const ModelDescriptor& model) {
  return json::write(toJson(model));
}

TEST(ModelDescriptorJsonTest, StoredFormReadsAndWritesByteForByte) {
  const std::string stored = readFixture("stored_model_descriptor.json");
  // Both directions are needed: reading alone would not notice a changed key order or number
  // format in what is written.
  EXPECT_EQ(fromJsonText<ModelDescriptor>(stored), storedModel());
  EXPECT_EQ(encode(storedModel()), stored);
}

TEST(ModelDescriptorJsonTest, AbsentOptionalsAreLeftOutAndRoundTrip) {
  const std::string text = encode(bareModel());
  EXPECT_EQ(
      text,
      R"({"charge":"subscription","defaultReasoningOptionID":"automatic","freeAccess":"unknown",)"
      R"("name":"GPT Test","reasoningOptions":[],"reference":{"modelID":"gpt-test","providerID":"chatgpt"},)"
      R"("supportsText":true})");
  EXPECT_EQ(fromJsonText<ModelDescriptor>(text), bareModel());
}

TEST(ModelDescriptorJsonTest, PricingWithoutPricesIsAnEmptyObjectAndStaysPresent) {
  ModelDescriptor model = bareModel();
  model.pricing = ModelPricing{};
  const std::string text = encode(model);
  // Pricing without prices differs from no pricing at all, so the key must be written even though
  // nothing is inside it.
  EXPECT_NE(text.find(R"("pricing":{})"), std::string::npos);
  ModelDescriptor decoded = fromJsonText<ModelDescriptor>(text);
  ASSERT_TRUE(decoded.pricing.has_value());
  EXPECT_EQ(decoded, model);
}

TEST(ModelDescriptorJsonTest, ReadsPricesAndDatesExactlyWhateverTheirSpelling) {
  // Written by another encoder: exponents, nulls for absent values, extra keys.
  ModelDescriptor decoded = fromJsonText<ModelDescriptor>(
      R"({"reference":{"providerID":"openrouter","modelID":"m","extra":1},"name":"M","reasoningOptions":[],)"
      R"("defaultReasoningOptionID":"automatic","charge":"free","freeAccess":"withoutFunding",)"
      R"("pricing":{"inputPerToken":2.5e-06,"outputPerToken":null,"perRequest":0.1},"contextLength":null,)"
      R"("expiresAt":7.889184005E8,"supportsText":false,"unknownKey":[1,2]})");
  ASSERT_TRUE(decoded.pricing.has_value());
  // The exponent form 2.5e-06 is the same decimal as 0.0000025, just as 7.889184005E8 below is
  // 788918400.5 s.
  EXPECT_EQ(decoded.pricing->inputPerToken, dec("0.0000025"));
  EXPECT_EQ(decoded.pricing->outputPerToken, std::nullopt);
  // Compared as text because 0.1 has no exact binary form; a price that kept a double's full value
  // would show further digits.
  EXPECT_EQ(decoded.pricing->perRequest->toString(), "0.1");
  EXPECT_EQ(decoded.contextLength, std::nullopt);
  EXPECT_EQ(decoded.expiresAt, newYear2026());
  EXPECT_TRUE(decoded.isFreeWithoutFunding());
}

// A service may name any expiry the clock holds, 1677 to 2262; each is stored and read back exactly,
// though its distance from the 2001 reference date may not fit the clock's own count.
TEST(ModelDescriptorJsonTest, ExpiriesAtTheClocksEndsAreStoredExactly) {
  // With a clock counting nanoseconds in 64 bits, the reach is about 292 years each way. The year
  // 1690 lies 280 years before 1970 and fits, but 311 years before 2001, so subtracting the
  // reference date in the clock's own type would overflow.
  for (Clock::time_point expiry :
       {Clock::time_point::min(), Clock::time_point::max(),
        Clock::time_point(std::chrono::sys_days(std::chrono::year(1690) / 1 / 1))}) {
    ModelDescriptor model = bareModel();
    model.expiresAt = expiry;
    EXPECT_EQ(fromJsonText<ModelDescriptor>(json::write(toJson(model))).expiresAt, expiry)
        << expiry.time_since_epoch().count();
  }
}

// Null reads like a missing key, unlike the empty object, which stays a present pricing.
TEST(ModelDescriptorJsonTest, NullPricingReadsAsNoPricing) {
  json::Json value = toJson(bareModel());
  value["pricing"] = nullptr;
  EXPECT_EQ(fromJson<ModelDescriptor>(value).pricing, std::nullopt);
}

TEST(ModelDescriptorJsonTest, MalformedDescriptorsAreRejected) {
  struct Case {
    const char* what;
    const char* key;
    json::Json value;  // null removes the key
    // This flag alone decides between erasing the key and writing the value. A null value with
    // false is written as a JSON null, which is how "name null" differs from "name missing".
    bool remove;
  };
  // Each case spoils one key of an otherwise valid descriptor, so the exception can only come from
  // that key.
  const Case cases[] = {
      {"charge outside its cases", "charge", "Free", false},
      {"free access outside its cases", "freeAccess", "always", false},
      {"name missing", "name", nullptr, true},
      {"name null", "name", nullptr, false},
      {"name not a string", "name", 5, false},
      {"options not an array", "reasoningOptions", json::Json::object(), false},
      {"option without a name", "reasoningOptions", json::Json::array({json::Json{{"id", "low"}}}), false},
      {"reference without a model id", "reference", json::Json{{"providerID", "chatgpt"}}, false},
      {"supportsText a string", "supportsText", "true", false},
      {"contextLength fractional", "contextLength", 1.5, false},
      {"price a string", "pricing", json::Json{{"perRequest", "0.1"}}, false},
      {"expiresAt a string", "expiresAt", "2026-01-01", false},
  };
  for (const auto& c : cases) {
    json::Json value = toJson(bareModel());
    if (c.remove) {
      value.erase(c.key);
    } else {
      value[c.key] = c.value;
    }
    EXPECT_THROW(fromJson<ModelDescriptor>(value), JsonDecodingError) << c.what;
  }
}

// These types are written as plain strings, not as objects with a rawValue key, and that object
// form is refused on reading. Case matters: "FreeOnly" and "USD" are errors and are not mapped to
// the nearest case.
TEST(DomainJsonTest, IdentifiersAndEnumerationsAreBareStrings) {
  EXPECT_EQ(json::write(toJson(ProviderID{"openrouter"})), R"("openrouter")");
  EXPECT_EQ(json::write(toJson(ConnectionID{"0F6B7A9C-1D2E-4F30-8A1B-2C3D4E5F6A7B"})),
            R"("0F6B7A9C-1D2E-4F30-8A1B-2C3D4E5F6A7B")");
  EXPECT_EQ(json::write(toJson(SpendingPolicy::freeOnly)), R"("freeOnly")");
  EXPECT_EQ(fromJsonText<SpendingPolicy>(R"("accountBilling")"), SpendingPolicy::accountBilling);
  EXPECT_THROW(fromJsonText<SpendingPolicy>(R"("FreeOnly")"), JsonDecodingError);
  EXPECT_THROW(fromJsonText<ProviderID>(R"({"rawValue":"openrouter"})"), JsonDecodingError);
  EXPECT_EQ(json::write(toJson(AllowanceScope::apiKey)), R"("apiKey")");
  EXPECT_EQ(fromJsonText<AllowanceUnit>(R"("usd")"), AllowanceUnit::usd);
  EXPECT_THROW(fromJsonText<AllowanceUnit>(R"("USD")"), JsonDecodingError);
}

// The same strict match as in JSON, but here an unknown name gives nullopt instead of an
// exception.
TEST(DomainRawValueTest, ParsingIsExactAndCaseSensitive) {
  EXPECT_EQ(fromRawValue<ModelCharge>("free"), ModelCharge::free);
  EXPECT_EQ(fromRawValue<ModelCharge>("FREE"), std::nullopt);
  EXPECT_EQ(fromRawValue<FreeModelAccess>("requiresFunding"), FreeModelAccess::requiresFunding);
  EXPECT_EQ(fromRawValue<SpendingPolicy>("freeonly"), std::nullopt);
  EXPECT_EQ(rawValue(FreeModelAccess::withoutFunding), "withoutFunding");
}

TEST(ModelDescriptorTest, FreeWithoutFundingNeedsBothChargeAndAccess) {
  struct Case {
    ModelCharge charge;
    FreeModelAccess access;
    bool expected;
  };
  // Unknown access counts as no: a free model qualifies only when access without funding is
  // stated.
  const Case cases[] = {
      {ModelCharge::free, FreeModelAccess::withoutFunding, true},
      {ModelCharge::free, FreeModelAccess::unknown, false},
      {ModelCharge::free, FreeModelAccess::requiresFunding, false},
      {ModelCharge::credits, FreeModelAccess::withoutFunding, false},
  };
  for (const auto& c : cases) {
    ModelDescriptor model = bareModel();
    model.charge = c.charge;
    model.freeAccess = c.access;
    EXPECT_EQ(model.isFreeWithoutFunding(), c.expected) << rawValue(c.charge) << "/" << rawValue(c.access);
  }
}

TEST(ModelDescriptorTest, EqualityComparesEveryFieldAndPricesByValue) {
  ModelDescriptor a = storedModel();
  ModelDescriptor b = storedModel();
  // Written with one more zero but the same value as 0.00001, so the descriptors stay equal.
  b.pricing->outputPerToken = dec("0.000010");
  EXPECT_EQ(a, b);

  b = storedModel();
  b.expiresAt.reset();
  EXPECT_NE(a, b);

  b = storedModel();
  b.name = "Renamed";
  // The id does not depend on the name: a renamed model keeps its identity but is no longer equal.
  EXPECT_EQ(a.id(), b.id());
  EXPECT_NE(a, b);

  EXPECT_EQ(ModelPricing{dec("2.50")}, ModelPricing{dec("2.5")});
  EXPECT_NE(ModelPricing{dec("2.5")}, ModelPricing{});
}

class ReasoningOptionTest : public ::testing::Test {
 protected:
  // The language is global state that other tests change, so it is set before each test here.
  void SetUp() override { L10n::configure(std::string_view("en"), {}); }
};

TEST_F(ReasoningOptionTest, KnownEffortsAreLocalisedOthersShowTheServiceName) {
  // The id decides: for a known effort the name that came with the option is ignored.
  EXPECT_EQ((ReasoningOption{"low", "whatever"}).localizedName(), L10n::string("reasoning.low", "Errors"));
  // A missing text comes back as its key, and the comparison above would pass even then.
  EXPECT_NE(L10n::string("reasoning.low", "Errors"), "reasoning.low");
  // Ids match by exact case, so "LOW" is not the known "low" and shows the service's name.
  EXPECT_EQ((ReasoningOption{"LOW", "Service Low"}).localizedName(), "Service Low");
  EXPECT_EQ((ReasoningOption{"minimal", "Minimal"}).localizedName(), "Minimal");
}

TEST_F(ReasoningOptionTest, AutomaticIsAnOrdinaryOptionWithALocalisedName) {
  // The option carries its bare id as name; the readable text appears only through localizedName.
  EXPECT_EQ(ReasoningOption::automatic(), (ReasoningOption{"automatic", "automatic"}));
  EXPECT_EQ(ReasoningOption::automatic().localizedName(), L10n::string("reasoning.automatic", "Errors"));
  EXPECT_NE(ReasoningOption::automatic().localizedName(), "automatic");
}

}  // namespace
}  // namespace glossweave
