// Appending a long streamed answer to the popup's result view: the provider reports the whole text
// so far after every small delta, and the view must append only the new tail. The time per appended
// byte must not grow with the text already shown (compare the rates across the sizes).
//
// BM_AppendStreamedAnswer hands the view what the translation store tells about each change (its
// version and the prefix it kept), as the popup does; BM_AppendStreamedAnswerByComparison hands the
// text alone, so the view compares it with what it shows. BM_AppendStreamedParagraph streams one
// paragraph without any line break, which a text layout would lay out whole at every append, beside
// BM_AppendStreamedLines, the same sizes broken into paragraphs. "per_append" is the mean time of one
// append: it must stay flat from 1 KB to 1 MB.

#include <benchmark/benchmark.h>
#include <QApplication>

#include <algorithm>
#include <chrono>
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

// An answer of `bytes` bytes in sentences, with a paragraph break about every 400 bytes unless it is
// one paragraph.
std::string answer(std::size_t bytes, bool oneParagraph = false) {
  static const std::string sentence = "Die Zahlen für das dritte Quartal fehlen noch. ";
  std::string text;
  text.reserve(bytes + sentence.size());
  while (text.size() < bytes) {
    text += sentence;
    if (!oneParagraph && text.size() % 400 < sentence.size()) text += "\n";
  }
  text.resize(bytes);
  return text;
}

void appendStreamedAnswer(benchmark::State& state, bool withChanges, bool oneParagraph = false) {
  application();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kDelta = 64;
  const std::string whole = answer(bytes, oneParagraph);
  std::chrono::steady_clock::duration longest{};
  for (auto _ : state) {
    TranslationResultView view;
    view.resize(316, 160);
    view.show();
    std::string shown;
    std::uint64_t version = 0;
    for (std::size_t start = 0; start < whole.size(); start += kDelta) {
      // The store extends its text by each delta and hands the view the whole text so far.
      const std::size_t kept = shown.size();
      shown.append(whole, start, kDelta);
      ++version;
      const auto began = std::chrono::steady_clock::now();
      if (withChanges)
        view.update(shown, false, 160, Qt::LeftToRight,
                    TranslationResultView::TextChange{&whole, version, kept});
      else
        view.update(shown, false, 160);
      benchmark::DoNotOptimize(view.fittingHeight(316));
      longest = std::max(longest, std::chrono::steady_clock::now() - began);
    }
    view.update(shown, true, 160);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  const double appends = double((bytes + kDelta - 1) / kDelta);
  state.counters["per_append"] = benchmark::Counter(
      appends * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The longest single append: one turn of the main thread.
  state.counters["longest_append_ms"] = std::chrono::duration<double, std::milli>(longest).count();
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

void BM_AppendStreamedLines(benchmark::State& state) {
  appendStreamedAnswer(state, true, false);
}
void BM_AppendStreamedParagraph(benchmark::State& state) {
  appendStreamedAnswer(state, true, true);
}
BENCHMARK(BM_AppendStreamedLines)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendStreamedParagraph)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace glossweave

BENCHMARK_MAIN();
