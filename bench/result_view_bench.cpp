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
// a line break as well as for lines, in a Latin and in a Hangul script, into a popup put away while
// the answer streams (BM_StreamParagraphIntoPutAwayPopup), and into a result view with no width to
// wrap at (BM_StreamParagraphIntoViewWithoutWidth). "longest_turn_ms" is the
// longest single turn of the main thread, which must stay within a frame (16 ms) for the popup to stay
// responsive; "longest_turn_cpu_ms" is the same turn in the thread's processor time, which a loaded
// machine does not stretch.
//
// BM_FullSpeedAnswerIntoShownPopup runs the program's own path instead: the OpenRouter provider reads
// a 2 MiB one-paragraph answer over HTTPS on loopback, sent as fast as the loopback takes it, into a
// shown popup, with the interface on Qt's event loop and the program's Qt executor. While it streams,
// a timer measures the longest stall of the interface thread ("longest_stall_ms"), and another thread
// sends a key press to the popup and a byte down a pipe watched as the program watches for SIGTERM,
// each 20 ms: "key_latency_ms" and "signal_latency_ms" are the longest waits until they were handled.
// Goal: all three under 100 ms. "stream_ms" is the mean time from the request to the store's end of
// the stream, "shown_whole_ms" to the popup showing the whole answer (goal: within twice the stream),
// and "teardown_ms" the longest time the interface thread takes to destroy the popup that holds it
// (goal: under 50 ms).

#include <benchmark/benchmark.h>
#include <QApplication>

#include <fcntl.h>
#include <unistd.h>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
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
#include "providers/openrouter/openrouter_provider_repository.h"
#include "providers/transport/curl_translation_transport.h"
#include "support/fake_service_common.h"
#include "support/loopback_https_server.h"
#include "widgets/qt_executor.h"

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

void streamIntoShownPopup(benchmark::State& state, bool oneParagraph, const std::string& sentence,
                          bool putAway = false) {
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
    // Put away before the answer's view was ever shown (the conversation shown again behind a hidden
    // popup): it streams into a view that was never laid out.
    if (!putAway) panel->show();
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
    // Shown again once the answer is in.
    if (putAway) {
      panel->show();
      testing::processEvents();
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

// The same answer into a popup that is put away, its view never shown, and shown once the answer is in:
// a hidden view costs no more per byte than a shown one.
void BM_StreamParagraphIntoPutAwayPopup(benchmark::State& state) {
  streamIntoShownPopup(state, true, kGerman, true);
}
BENCHMARK(BM_StreamParagraphIntoPutAwayPopup)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Unit(benchmark::kMillisecond);

// --- The program's path at full speed ----------------------------------------------------------------

// The event stream of an answer in deltas of a token or two, as an OpenRouter service sends it.
std::string fullSpeedBody(const std::string& whole) {
  testing::ChatCompletionScript script;
  for (std::size_t start = 0, end = 0; start < whole.size(); start = end) {
    end = std::min(whole.size(), start + kDelta);
    while (end < whole.size() && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80) ++end;
    script.deltas.push_back(whole.substr(start, end - start));
  }
  return script.body();
}

// The longest wait of events sent from another thread until the interface thread handled them.
struct Latency {
  std::atomic<std::int64_t> sentAt{0};  // steady-clock nanoseconds, 0 when none is on its way
  double longest = 0;

  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
  void handled() {
    const std::int64_t sent = sentAt.exchange(0);
    if (sent != 0) longest = std::max(longest, double(now() - sent) / 1e6);
  }
};

class KeyWatch final : public QObject {
 public:
  explicit KeyWatch(Latency& latency) : latency_(latency) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F20)
      latency_.handled();
    return QObject::eventFilter(watched, event);
  }

 private:
  Latency& latency_;
};

void BM_FullSpeedAnswerIntoShownPopup(benchmark::State& state) {
  testing::popupApplication();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string whole = answer(bytes, true, kGerman);
  const std::string body = fullSpeedBody(whole);
  testing::LoopbackHttpsServer service;
  service.on("POST", "/api/v1/chat/completions",
             [&body](const testing::RecordedRequest&, testing::ResponseWriter& writer) {
               writer.sendHead(200, {{"Content-Type", "text/event-stream"}});
               for (std::size_t offset = 0; offset < body.size(); offset += 64 * 1024)
                 if (!writer.write(std::string_view(body).substr(offset, 64 * 1024))) return;
             });
  CurlTranslationTransport::Options options;
  options.extraCACertificateFile = service.caFile();
  auto repository = std::make_shared<OpenRouterProviderRepository>(
      []() -> Task<std::string> { co_return "sk-or-bench"; },
      std::make_shared<CurlTranslationTransport>(options), service.origin());
  ModelDescriptor model = testing::scriptedModel("vendor/model", "openrouter");
  model.reasoningOptions = {ReasoningOption::automatic()};
  const TranslationSelection selection = testing::scriptedSelection(std::move(model));

  double longestStall = 0;
  Latency keys;
  Latency termination;
  double streaming = 0;
  double streamed = 0;
  double teardown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QtExecutor main;
    bool finished = false;
    Clock::time_point finishedAt{};
    bool failed = false;
    auto makeStore = [&] {
      return std::make_shared<TranslationStore>(
          main, repository, [selection] { return selection; },
          [](const TranslationSelection&) { return true; },
          [&](const TranslationSelection&) {
            finished = true;
            finishedAt = Clock::now();
          },
          [&](const TranslationSelection&, const ProviderFailure&) { failed = true; });
    };
    TranslationConversation conversation(makeStore(), makeStore);
    TranslationPopupView::Binding binding;
    binding.conversation = &conversation;
    binding.blocked = [] { return false; };
    auto panel = std::make_unique<TranslatorPanel>();
    auto* view = new TranslationPopupView(binding);
    panel->setContent(view);
    // The window controller gives the panel its content's height, once per turn.
    bool measurementScheduled = false;
    panel->onContentSizeChanged = [&] {
      if (measurementScheduled) return;
      measurementScheduled = true;
      main.post([&] {
        measurementScheduled = false;
        if (panel) panel->resize(TranslatorPanel::kWidth, panel->contentHeight());
      });
    };
    view->refresh();
    panel->show();
    testing::processEvents();
    panel->resize(TranslatorPanel::kWidth, panel->contentHeight());
    KeyWatch keyWatch(keys);
    qApp->installEventFilter(&keyWatch);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    QSocketNotifier notifier(pipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
      char byte = 0;
      while (::read(pipe[0], &byte, 1) == 1) {
      }
      termination.handled();
    });
    state.ResumeTiming();

    const auto began = Clock::now();
    QEventLoop loop;
    // The stall watch: a tick every 2 ms; a longer gap is the interface thread held up.
    auto lastTick = Clock::now();
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
      const auto now = Clock::now();
      longestStall = std::max(longestStall, milliseconds(now - lastTick) - 2.0);
      lastTick = now;
      if (failed || (finished && view->resultView() && !view->resultView()->hasPendingText())) loop.quit();
    });
    ticks.start(2);
    std::atomic<bool> sending{true};
    QWidget* keyTarget = panel.get();
    std::thread sender([&] {
      while (sending) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (keys.sentAt.load() == 0) {
          keys.sentAt = Latency::now();
          QCoreApplication::postEvent(keyTarget,
                                      new QKeyEvent(QEvent::KeyPress, Qt::Key_F20, Qt::NoModifier));
        }
        if (termination.sentAt.load() == 0) {
          termination.sentAt = Latency::now();
          [[maybe_unused]] auto written = ::write(pipe[1], "T", 1);
        }
      }
    });
    conversation.receiveSelection(
        TranslationSourceAnalysis{"Könnten Sie mir den Bericht schicken?", std::string("Deutsch"), "English"},
        SelectionTextKind::readOnly, true);
    QTimer::singleShot(std::chrono::seconds(120), &loop, &QEventLoop::quit);
    loop.exec();
    sending = false;
    sender.join();
    streaming += std::chrono::duration<double>(Clock::now() - began).count();
    if (finished) streamed += std::chrono::duration<double>(finishedAt - began).count();
    // Only the stream is measured, not the popup's end.
    ticks.stop();
    notifier.setEnabled(false);

    state.PauseTiming();
    qApp->removeEventFilter(&keyWatch);
    const bool shownWhole = view->resultView() && view->resultView()->shownText().toStdString() == whole;
    // Deferred deletions included.
    const auto tearing = Clock::now();
    panel.reset();
    testing::processEvents();
    teardown = std::max(teardown, milliseconds(Clock::now() - tearing));
    ::close(pipe[0]);
    ::close(pipe[1]);
    state.ResumeTiming();
    if (failed || !finished || !shownWhole) {
      state.SkipWithError("the popup does not show the answer");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["longest_stall_ms"] = longestStall;
  state.counters["key_latency_ms"] = keys.longest;
  state.counters["signal_latency_ms"] = termination.longest;
  if (state.iterations() > 0) {
    state.counters["stream_ms"] = 1000 * streamed / static_cast<double>(state.iterations());
    state.counters["shown_whole_ms"] = 1000 * streaming / static_cast<double>(state.iterations());
  }
  state.counters["teardown_ms"] = teardown;
}
BENCHMARK(BM_FullSpeedAnswerIntoShownPopup)->Arg(2 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace glossweave

namespace glossweave {
namespace {

// The same paragraph into the result view alone while it has no width to wrap at: never laid out (a
// popup put away before it showed: range(1) 0) or squeezed to none (1); it is given one once the
// answer is in. Such a view lays a paragraph out as one line, so it keeps the text until it has a
// width: the time per byte stays that of a shown view.
void BM_StreamParagraphIntoViewWithoutWidth(benchmark::State& state) {
  testing::popupApplication();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string whole = answer(bytes, true, kKorean);
  for (auto _ : state) {
    TranslationResultView view;
    view.resize(TranslatorPanel::kWidth, 300);
    if (state.range(1) == 1) {
      view.show();
      testing::processEvents();
      view.resize(0, 300);
      testing::processEvents();
    }
    std::string shown;
    std::size_t reportsInRead = 0;
    for (std::size_t start = 0, end = 0; start < whole.size(); start = end) {
      end = std::min(whole.size(), start + kDelta);
      while (end < whole.size() && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80) ++end;
      shown.append(whole, start, end - start);
      view.update(shown, end == whole.size(), 300, Qt::LeftToRight);
      if (++reportsInRead == kReportsPerRead) {
        reportsInRead = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QApplication::processEvents();
      }
    }
    view.resize(TranslatorPanel::kWidth, 300);
    view.show();
    while (view.hasPendingText()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      QApplication::processEvents();
    }
    if (view.shownText().toStdString() != whole) {
      state.SkipWithError("the view does not show the answer");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StreamParagraphIntoViewWithoutWidth)
    ->ArgsProduct({{16 << 10, 64 << 10, 256 << 10}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace glossweave

BENCHMARK_MAIN();
