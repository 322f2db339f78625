/*
 * Runs a table of small changes to a valid selection against the failure that the execution policy
 * must give. Every row starts from a fresh selection, alters it, and asks the policy twice:
 * through the throwing validate, caught by a helper, and through failure, which returns its answer
 * as a value. The two answers must agree, and the row with two faults fixes which rule comes
 * first.
 */
#include "core/translation/translation_execution_policy.h"

#include <gtest/gtest.h>

#include "core/domain/provider_failure.h"

namespace glossweave {
namespace {

using Kind = ProviderFailure::Kind;

// The base passes as it stands: the model requires funding, which account billing allows, and
// "automatic" is accepted although "low" is the one listed option.
TranslationSelection selection() {
  return TranslationSelection{
      .connectionID = ConnectionID{"C1"},
      .epoch = 3,
      .model = ModelDescriptor{.reference = {ProviderID{"openrouter"}, "vendor/free-model"},
                               .name = "Free",
                               .reasoningOptions = {{"low", "Low"}},
                               .defaultReasoningOptionID = "automatic",
                               .charge = ModelCharge::free,
                               .freeAccess = FreeModelAccess::requiresFunding,
                               .supportsText = true},
      .reasoningOptionID = "automatic",
      .spendingPolicy = SpendingPolicy::accountBilling};
}

// Turns the thrown failure into a value that can be compared. Another exception type is not caught
// and so fails the test.
std::optional<ProviderFailure> failureOf(const TranslationSelection& s) {
  try {
    TranslationExecutionPolicy::validate(s);
  } catch (const ProviderFailure& failure) {
    return failure;
  }
  return std::nullopt;
}

TEST(TranslationExecutionPolicyTest, RulesInOrder) {
  struct Case {
    const char* what;
    void (*change)(TranslationSelection&);
    std::optional<Kind> expected;
  };
  const Case cases[] = {
      {"account billing, automatic", [](TranslationSelection&) {}, std::nullopt},
      {"a listed option", [](TranslationSelection& s) { s.reasoningOptionID = "low"; }, std::nullopt},
      {"an unlisted option", [](TranslationSelection& s) { s.reasoningOptionID = "high"; },
       Kind::invalidConfiguration},
      {"no text, before the option is looked at",
       [](TranslationSelection& s) {
         // Two faults at once: the unlisted option alone would give invalidConfiguration, so
         // modelUnavailable shows that the text rule runs first.
         s.model.supportsText = false;
         s.reasoningOptionID = "high";
       },
       Kind::modelUnavailable},
      {"empty model id", [](TranslationSelection& s) { s.model.reference.modelID.clear(); },
       Kind::modelUnavailable},
      {"free only, funding required",
       [](TranslationSelection& s) { s.spendingPolicy = SpendingPolicy::freeOnly; },
       Kind::invalidConfiguration},
      {"free only, free without funding",
       [](TranslationSelection& s) {
         s.spendingPolicy = SpendingPolicy::freeOnly;
         s.model.freeAccess = FreeModelAccess::withoutFunding;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new copy for each row, so that one row's change cannot leak into the next.
    auto s = selection();
    c.change(s);
    auto failure = failureOf(s);
    // The answer without an exception is the failure thrown.
    EXPECT_EQ(TranslationExecutionPolicy::failure(s), failure) << c.what;
    if (!c.expected) {
      EXPECT_FALSE(failure.has_value()) << c.what;
      continue;
    }
    // Stops here when nothing was thrown, because the lines below dereference the optional.
    ASSERT_TRUE(failure.has_value()) << c.what;
    EXPECT_EQ(*failure, ProviderFailure::plain(*c.expected)) << c.what;
    EXPECT_EQ(failure->limitScope(), ProviderFailure::LimitScope::unknown);
    EXPECT_FALSE(failure->retryAt() || failure->requestID() || failure->status()) << c.what;
  }
}

}  // namespace
}  // namespace glossweave
