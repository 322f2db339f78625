// The cost of streamed text reports through a TranslationStore: a translation grows to its full size in
// 4-byte pieces, the back-end reporting the whole text so far after each piece, and a view re-reading
// the shown text on every change. Reports the total time for the whole translation.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>

#include "base/manual_executor.h"
#include "core/translation/translation_store.h"
#include "support/scripted_repository.h"

namespace glossweave {
namespace {

constexpr std::size_t kDeltaBytes = 4;

void BM_StreamedTranslation(benchmark::State& state) {
  const auto totalBytes = static_cast<std::size_t>(state.range(0));
  std::string answer(totalBytes, 'x');
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + i % 26);

  for (auto _ : state) {
    state.PauseTiming();
    ManualExecutor executor;
    auto repository = std::make_shared<testing::ScriptedRepository>();
    repository->enqueueTranslation(testing::ScriptedTranslation().stream(answer, kDeltaBytes).succeed());
    TranslationStore store(
        executor, repository, [] { return testing::scriptedSelection(); },
        [](const TranslationSelection&) { return true; }, [](const TranslationSelection&) {},
        [](const TranslationSelection&, const ProviderFailure&) {});
    std::size_t shownBytes = 0;
    Subscription view = store.observe([&] { shownBytes = store.translatedText().size(); });
    state.ResumeTiming();

    store.receiveSelection(TranslationSourceAnalysis{"Hallo", std::nullopt, "English"}, /*autoStart=*/true);
    executor.runUntilIdle();

    state.PauseTiming();
    if (!store.hasCompletedTranslation() || shownBytes != totalBytes)
      state.SkipWithError("translation incomplete");
    benchmark::DoNotOptimize(shownBytes);
    state.ResumeTiming();
  }
  state.counters["reports"] = static_cast<double>(totalBytes / kDeltaBytes);
  state.counters["ns_per_report"] =
      benchmark::Counter(static_cast<double>(totalBytes / kDeltaBytes),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamedTranslation)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace glossweave

BENCHMARK_MAIN();
