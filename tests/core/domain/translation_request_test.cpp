/*
 * Checks the plain values of a translation request, the raw strings of two enumerations, and the
 * agreement between a streaming back-end and its caller. In the streaming test a small repository
 * appends pieces to one growing string and hands the whole string to the caller's handler after
 * each piece, then returns that same string as the result. The caller therefore overwrites what it
 * shows instead of appending. A manual executor drives the coroutines, so the test decides when
 * they run and reads the outcome afterwards.
 */
#include "core/domain/provider_inference_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "base/task.h"
#include "core/domain/selection_text_kind.h"
#include "core/domain/translation_composer_mode.h"
#include "core/ports/translation_provider_repository.h"

namespace glossweave {
namespace {

// Id and name are separate arguments so that a test can make them differ and see which of the two
// a method reads.
ModelDescriptor model(std::string id, std::string name) {
  return ModelDescriptor{.reference = {ProviderID{"openrouter"}, std::move(id)},
                         .name = std::move(name),
                         .defaultReasoningOptionID = "automatic",
                         .charge = ModelCharge::credits,
                         .supportsText = true};
}

TEST(ProviderInferenceRequestTest, ModelIDFollowsTheReferenceNotTheDisplayName) {
  ProviderInferenceRequest request{.source = "Hallo",
                                   .targetLanguage = "English",
                                   .model = model("vendor/model-7b", "Model 7B (beta)"),
                                   .reasoningOptionID = "automatic"};
  EXPECT_EQ(request.modelID(), "vendor/model-7b");
  EXPECT_TRUE(request.history.empty());
  EXPECT_FALSE(request.refinement.has_value());
}

TEST(TranslationTurnTest, AnInstructionMakesATurnDifferent) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // An absent instruction is a value of its own, so equal results do not make these turns equal.
  EXPECT_NE((TranslationTurn{std::nullopt, "Hello"}), (TranslationTurn{"shorter", "Hello"}));
  EXPECT_EQ((TranslationTurn{"shorter", "Hello"}), (TranslationTurn{"shorter", "Hello"}));
}

TEST(SelectionEnumerationsTest, RawValuesAndOrder) {
  auto modes = allCases<TranslationComposerMode>();
  // An assertion rather than an expectation, because the next two lines index the list and would
  // read past its end if it were shorter.
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0], TranslationComposerMode::reply);
  EXPECT_EQ(modes[1], TranslationComposerMode::refinement);
  EXPECT_EQ(fromRawValue<TranslationComposerMode>("refinement"), TranslationComposerMode::refinement);
  EXPECT_EQ(fromRawValue<SelectionTextKind>("readOnly"), SelectionTextKind::readOnly);
  // Raw values match by exact case: "readOnly" is found, while "readonly" gives no value instead
  // of a near match.
  EXPECT_EQ(fromRawValue<SelectionTextKind>("readonly"), std::nullopt);
  EXPECT_EQ(rawValue(SelectionTextKind::editable), "editable");
}

// A back-end that streams cumulative reports, as every implementation must.
class StreamingRepository final : public TranslationProviderRepository {
 public:
  Task<ModelCatalogSnapshot> fetchModels() override { co_return ModelCatalogSnapshot{}; }
  Task<UsageReport> fetchUsage(UsageQuery) override { co_return UsageReport::unsupported(); }
  ProviderDescriptor descriptor() const override {
    return {.id = ProviderID{"openrouter"}, .name = "OpenRouter"};
  }

  Task<TranslationResult> translate(ProviderInferenceRequest request,
                                    TranslationTextHandler onText) override {
    std::string soFar;
    for (const char* piece : {"Good", " morning", ", everyone."}) {
      soFar += piece;
      // Awaiting the handler keeps the reports in order, since the next piece is added only after
      // this report was taken. The handler sees "Good", then "Good morning", then the full
      // sentence.
      co_await onText(soFar);
    }
    co_return TranslationResult{.text = soFar, .modelID = request.modelID()};
  }
};

TEST(TranslationRepositoryTest, ACallerThatShowsTheLastReportShowsTheWholeTextOnce) {
  ManualExecutor executor;
  StreamingRepository repository;
  std::string shown;
  std::vector<std::string> reports;
  // The coroutine reaches its captures through this closure, so the closure must stay a named
  // local that outlives the task. Calling a temporary lambda here would leave the captures
  // dangling after the first suspension.
  auto run = [&]() -> Task<TranslationResult> {
    // Named locals, not braced temporaries, cross the co_await: g++ 12 mishandles temporaries that are
    // passed by value into a coroutine inside a co_await expression.
    ProviderInferenceRequest request{.source = "Guten Morgen, alle.",
                                     .targetLanguage = "English",
                                     .model = model("m", "M"),
                                     .reasoningOptionID = "automatic"};
    TranslationTextHandler onText = [&](std::string text) -> Task<void> {
      // Copied before the move on the next line; the other order would record a moved-from string.
      reports.push_back(text);
      shown = std::move(text);
      co_return;
    };
    co_return co_await repository.translate(std::move(request), std::move(onText));
  };
  auto handle = spawn(executor, run());
  executor.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  TranslationResult result = handle.get();
  EXPECT_EQ(shown, "Good morning, everyone.");
  EXPECT_EQ(result.text, shown);
  EXPECT_EQ(result.modelID, "m");
  EXPECT_EQ(reports, (std::vector<std::string>{"Good", "Good morning", "Good morning, everyone."}));
}

}  // namespace
}  // namespace glossweave
