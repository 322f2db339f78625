// Appending a long streamed answer to the popup's result view: the provider reports the whole text
// so far after every small delta, and the view must append only the new tail. The time per appended
// byte must not grow with the text already shown (compare the rates across the sizes).
//
// BM_AppendStreamedAnswer hands the view what the translation store tells about each change (its
// version and the prefix it kept), as the popup does; BM_AppendStreamedAnswerByComparison hands the
// text alone, so the view compares it with what it shows.

#include <benchmark/benchmark.h>
#include <QApplication>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "popup/translation_result_view.h"

namespace glossweave {
namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "result_view_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// An answer of `bytes` bytes in sentences, with a paragraph break about every 400 bytes.
std::string answer(std::size_t bytes) {
  static const std::string sentence = "Die Zahlen für das dritte Quartal fehlen noch. ";
  std::string text;
  text.reserve(bytes + sentence.size());
  while (text.size() < bytes) {
    text += sentence;
    if (text.size() % 400 < sentence.size()) text += "\n";
  }
  text.resize(bytes);
  return text;
}

void appendStreamedAnswer(benchmark::State& state, bool withChanges) {
  application();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kDelta = 64;
  const std::string whole = answer(bytes);
  for (auto _ : state) {
    TranslationResultView view;
    view.resize(316, 160);
    std::string shown;
    std::uint64_t version = 0;
    for (std::size_t start = 0; start < whole.size(); start += kDelta) {
      // The store extends its text by each delta and hands the view the whole text so far.
      const std::size_t kept = shown.size();
      shown.append(whole, start, kDelta);
      ++version;
      if (withChanges)
        view.update(shown, false, 160, Qt::LeftToRight,
                    TranslationResultView::TextChange{&whole, version, kept});
      else
        view.update(shown, false, 160);
      benchmark::DoNotOptimize(view.fittingHeight(316));
    }
    view.update(shown, true, 160);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_AppendStreamedAnswer(benchmark::State& state) {
  appendStreamedAnswer(state, true);
}
void BM_AppendStreamedAnswerByComparison(benchmark::State& state) {
  appendStreamedAnswer(state, false);
}
BENCHMARK(BM_AppendStreamedAnswer)
    ->Arg(256 << 10)
    ->Arg(512 << 10)
    ->Arg(1 << 20)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendStreamedAnswerByComparison)
    ->Arg(256 << 10)
    ->Arg(512 << 10)
    ->Arg(1 << 20)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace glossweave

BENCHMARK_MAIN();
