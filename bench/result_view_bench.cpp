// Streaming a long answer into the popup as the user meets it: a real translation store streams the
// answer into the popup's conversation view inside the popup panel, shown at its real width. As in the
// program, a provider reads the network a batch at a time on the interface thread and reports each
// event of the batch in that same turn: a delta of a token or two per report, a few hundred reports
// per turn. After every read the panel takes its content's height (as the window controller does,
// once per turn) and the event loop lays out, times and paints what changed, until the popup shows the
// whole answer.
//
// "per_read" is the mean time per network read, and bytes_per_second the rate: the time per byte must
// not grow with the answer (1 MB at most 3 times the time per byte of 1 KB), for one paragraph without
// a line break as well as for lines, in a Latin and in a Hangul script. "longest_turn_ms" is the
// longest single turn of the main thread, which must stay within a frame (16 ms) for the popup to stay
// responsive; "longest_turn_cpu_ms" is the same turn in the thread's processor time, which a loaded
// machine does not stretch.

#include <benchmark/benchmark.h>
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "popup/popup_test_support.h"
#include "popup/translation_popup_view.h"
#include "popup/translation_result_view.h"
#include "popup/translator_panel.h"

namespace glossweave {
namespace {

using Clock = std::chrono::steady_clock;

// An answer of `bytes` bytes in sentences, with a paragraph break about every 400 bytes unless it is
// one paragraph.
std::string answer(std::size_t bytes, bool oneParagraph = false,
                   const std::string& sentence = "Die Zahlen für das dritte Quartal fehlen noch. ") {
  std::string text;
  text.reserve(bytes + sentence.size());
  while (text.size() < bytes) {
    text += sentence;
    if (!oneParagraph && text.size() % 400 < sentence.size()) text += "\n";
  }
  // Never end inside a UTF-8 sequence.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The longest turn of the main thread, by the clock and in the thread's own processor time (which a
// loaded machine does not stretch).
struct Turns {
  double longest = 0;
  double longestProcessor = 0;

  template <typename Work>
  void time(Work&& work) {
    const auto began = Clock::now();
    const double processor = processorMilliseconds();
    work();
    longest = std::max(longest, milliseconds(Clock::now() - began));
    longestProcessor = std::max(longestProcessor, processorMilliseconds() - processor);
  }

  static double processorMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
  }
};

// Lets the event loop handle everything pending (layout requests, paints, timers), one turn per pass.
void runEventLoop(Turns& turns) {
  for (int pass = 0; pass < 4; ++pass) {
    turns.time([] {
      QApplication::sendPostedEvents();
      QApplication::processEvents();
    });
  }
}

// A service streams a token or two per event, and a network read holds a few hundred events (64 KB).
constexpr std::size_t kDelta = 8;
constexpr std::size_t kReportsPerRead = 256;

const std::string kGerman = "Die Zahlen für das dritte Quartal fehlen noch. ";
const std::string kKorean = "[한국어] 3분기 수치는 아직 없습니다. ";

void streamIntoShownPopup(benchmark::State& state, bool oneParagraph, const std::string& sentence) {
  testing::popupApplication();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string whole = answer(bytes, oneParagraph, sentence);
  Turns turns;
  std::size_t reads = 0;
  double streaming = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::ConversationFixture fixture;
    // As the program gets them: one report per delta of a token or two, and all the reports of one
    // network read in the same turn (the provider reads a batch of events and reports each in turn).
    // A provider reports whole characters: a delta never ends inside a UTF-8 sequence.
    testing::ScriptedTranslation script;
    std::size_t reportsInRead = 0;
    for (std::size_t start = 0, end = 0; start < whole.size(); start = end) {
      end = std::min(whole.size(), start + kDelta);
      while (end < whole.size() && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80) ++end;
      script.text(whole.substr(start, end - start));
      if (++reportsInRead == kReportsPerRead || end == whole.size()) {
        script.sleep(std::chrono::milliseconds(1));  // the next network read
        reportsInRead = 0;
      }
    }
    fixture.repository->enqueueTranslation(script.succeed());
    TranslationPopupView::Binding binding;
    binding.conversation = fixture.conversation.get();
    binding.blocked = [] { return false; };
    auto panel = std::make_unique<TranslatorPanel>();
    auto* view = new TranslationPopupView(binding);
    panel->setContent(view);
    // The window controller gives the panel its content's height, once per turn.
    bool measurementScheduled = false;
    panel->onContentSizeChanged = [&] { measurementScheduled = true; };
    view->refresh();
    panel->show();
    testing::processEvents();
    panel->resize(TranslatorPanel::kWidth, panel->contentHeight());
    fixture.receive("Could you send me the report by Friday?");
    fixture.executor.runUntilIdle();
    testing::processEvents();
    state.ResumeTiming();

    const auto began = Clock::now();
    const TranslationStore& store = fixture.conversation->displayedStore();
    while (store.isWorking()) {
      turns.time([&] {
        fixture.executor.advance(std::chrono::milliseconds(1));  // the next report
        if (measurementScheduled) {
          measurementScheduled = false;
          panel->resize(TranslatorPanel::kWidth, panel->contentHeight());
        }
      });
      runEventLoop(turns);
      ++reads;
    }
    // The view shows what it was told at most once per frame: the answer has streamed once it shows
    // all of it.
    while (view->resultView()->hasPendingText()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      runEventLoop(turns);
    }
    streaming += std::chrono::duration<double>(Clock::now() - began).count();

    state.PauseTiming();
    const bool shownWhole = view->resultView()->shownText().toStdString() == whole;
    panel.reset();
    testing::processEvents();
    state.ResumeTiming();
    if (!shownWhole) {
      state.SkipWithError("the popup does not show the answer");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["per_read"] = benchmark::Counter(double(reads) / streaming, benchmark::Counter::kInvert);
  state.counters["longest_turn_ms"] = turns.longest;
  state.counters["longest_turn_cpu_ms"] = turns.longestProcessor;
}

void BM_StreamLinesIntoShownPopup(benchmark::State& state) {
  streamIntoShownPopup(state, false, kGerman);
}
void BM_StreamParagraphIntoShownPopup(benchmark::State& state) {
  streamIntoShownPopup(state, true, kGerman);
}
void BM_StreamKoreanParagraphIntoShownPopup(benchmark::State& state) {
  streamIntoShownPopup(state, true, kKorean);
}
BENCHMARK(BM_StreamLinesIntoShownPopup)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamParagraphIntoShownPopup)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamKoreanParagraphIntoShownPopup)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace glossweave

BENCHMARK_MAIN();
