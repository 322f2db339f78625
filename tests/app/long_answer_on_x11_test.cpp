// The real program streaming one long paragraph into its popup, as a user meets it: trayer, the
// keyring, the OpenRouter fake, mousepad, a sentence selected with the mouse and a click on the icon;
// the answer is one paragraph of Hangul words without a line break, in small deltas as a service
// sends them. Figures: how long after the request the popup shows the whole answer, and how long
// Escape (2 s in) and SIGTERM (6 s in) take while a 1 MB answer streams; with
// GLOSSWEAVE_LONG_ANSWER_STACK set, the interface thread's stack while Escape waits (gdb).
//
// A measurement, not a check: disabled by default, the figures are printed. Run it against a release
// build with --gtest_also_run_disabled_tests; GLOSSWEAVE_LONG_ANSWER_KB lists the sizes (default
// "50,200,1000").

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tray_program_on_x11.h"
#include "localization/l10n.h"
#include "support/fake_openrouter_service.h"
#include "support/required_part.h"

// Last, and without its None: the macro would break GoogleTest's headers.
#include <X11/Xlib.h>
#undef None

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A new sentence for each answer (the same one again would show its conversation again, unasked).
std::string sentence(int turn) {
  return "Le chat dort sur le canapé, phrase " + std::to_string(turn) + ".";
}
const std::string kEnd = "끝.";

// One paragraph of about `bytes` bytes of Hangul words ending in `kEnd`, in deltas of a token each (one
// or two syllables, or a space and a syllable), as a service streams them.
std::vector<std::string> paragraphDeltas(std::size_t bytes) {
  const std::vector<std::string> tokens = {"[한",   "국어", "]",      " 3",      "분기",  " 수",  "치는",
                                           " 아직", " 없",  "습니다", ".",       " 보고", "서를", " 금",
                                           "요일",  "까지", " 보내",  " 주세요", "."};
  std::vector<std::string> deltas;
  std::size_t total = 0;
  for (std::size_t index = 0; total < bytes; ++index) {
    deltas.push_back(tokens[index % tokens.size()]);
    total += deltas.back().size();
  }
  deltas.push_back(" " + kEnd);
  return deltas;
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

class LongAnswerOnX11Test : public testing::TrayProgramOnX11 {
 protected:
  void startEverything() { startConnectedProgram("long"); }

  std::optional<testing::AccessibleNode> textView(const std::string& text) {
    for (testing::AccessibleNode& node : desktop.accessibleNodes(mousepad.pid()))
      if (node.role == "text" && node.text.find(text) != std::string::npos && node.width > 0)
        return std::move(node);
    return std::nullopt;
  }

  // Opens a new sentence in mousepad and selects it with three clicks, mousepad in front.
  bool selectSentence() {
    const std::string text = sentence(++turn);
    mousepad.stop();
    const std::filesystem::path document = folder.path() / ("sentence" + std::to_string(turn) + ".txt");
    std::ofstream(document) << text << "\n";
    mousepad = desktop.start({"mousepad", document.string()});
    if (!eventually([&] { return desktop.activeWindowProcess() == mousepad.pid(); }, 30s)) return false;
    if (!eventually([&] { return textView(text).has_value(); }, 30s)) return false;
    std::this_thread::sleep_for(300ms);
    const auto view = textView(text);
    if (!view) return false;
    output({"xdotool", "mousemove", std::to_string(view->x + 20), std::to_string(view->y + 8), "click",
            "--repeat", "3", "--delay", "60", "1"});
    return true;
  }

  std::size_t completionRequests() {
    std::size_t count = 0;
    for (const auto& request : openRouter.requests())
      if (request.path == "/api/v1/chat/completions") ++count;
    return count;
  }

  void clickIcon() { clickTheIcon(); }

  // Streams a paragraph of `kilobytes` KB after a click and returns once the popup shows it whole (or
  // the deadline passed), or presses Escape or sends SIGTERM `leaveAfter` after the request.
  struct Figures {
    double requestToShownMs = -1;
    double escapeMs = -1;
    double terminateMs = -1;
  };
  enum class Leave { no, escape, terminate };
  Figures stream(std::size_t kilobytes, Leave leave, std::chrono::milliseconds leaveAfter = 0ms) {
    Figures figures;
    // Written as fast as the loopback takes it (the program then reads full batches), or with
    // GLOSSWEAVE_LONG_ANSWER_PACE_MS one event per write, that many milliseconds apart.
    testing::ChatCompletionScript script;
    script.deltas = paragraphDeltas(kilobytes * 1000);
    testing::ScriptedResponse response = script.response();
    if (const char* pace = std::getenv("GLOSSWEAVE_LONG_ANSWER_PACE_MS")) {
      const std::string body = script.body();
      std::vector<std::string> events;
      for (std::size_t start = 0; start < body.size();) {
        const std::size_t end = std::min(body.size(), body.find("\r\n\r\n", start) + 4);
        events.push_back(body.substr(start, end - start));
        start = end;
      }
      response = testing::ScriptedResponse::eventStream(std::move(events), script.headers);
      for (auto& fragment : response.fragments)
        fragment.pauseBefore = std::chrono::milliseconds(std::atoi(pace));
    }
    openRouter.respond("POST", "/api/v1/chat/completions", std::move(response));
    const pid_t pid = glossweave.pid;
    if (!selectSentence()) {
      ADD_FAILURE() << "could not select the sentence";
      return figures;
    }
    const std::size_t before = completionRequests();
    clickIcon();
    if (!eventually([&] { return completionRequests() > before; }, 20s)) {
      ADD_FAILURE() << "no request" << diagnosis(glossweave);
      return figures;
    }
    const auto requested = Clock::now();
    if (leave == Leave::escape || leave == Leave::terminate) {
      std::this_thread::sleep_for(leaveAfter);
      const auto pressed = Clock::now();
      if (leave == Leave::escape) {
        output({"xdotool", "key", "Escape"});
        // Where the interface thread is while Escape waits (GLOSSWEAVE_LONG_ANSWER_STACK set).
        if (std::getenv("GLOSSWEAVE_LONG_ANSWER_STACK") != nullptr &&
            visibleWindows(pid).size() > baseWindows) {
          const std::string command =
              "gdb -batch -p " + std::to_string(pid) +
              " -ex 'thread 1' -ex bt 2>/dev/null | grep '^#' | cut -c1-160 | head -25";
          std::system(command.c_str());
        }
        if (eventually([&] { return visibleWindows(pid).size() == baseWindows; }, 180s))
          figures.escapeMs = milliseconds(Clock::now() - pressed);
      } else {
        ::kill(pid, SIGTERM);
        if (eventually([&] { return std::filesystem::exists(glossweave.statusFile); }, 180s))
          figures.terminateMs = milliseconds(Clock::now() - pressed);
      }
      // The rest of the answer goes on streaming.
      std::this_thread::sleep_for(2s);
    } else {
      // Asked once a second at most: reading a megabyte through AT-SPI is itself a turn.
      const bool shown = eventually(
          [&] {
            std::this_thread::sleep_for(1s);
            for (const testing::AccessibleNode& node : desktop.accessibleNodes(pid))
              if (node.text.ends_with(kEnd)) return true;
            return false;
          },
          240s);
      if (shown) figures.requestToShownMs = milliseconds(Clock::now() - requested);
      std::this_thread::sleep_for(500ms);
    }
    return figures;
  }

  void print(const std::string& what, const Figures& figures) {
    std::printf("%-32s", what.c_str());
    if (figures.requestToShownMs >= 0)
      std::printf(" shown whole %.0f ms after the request", figures.requestToShownMs);
    if (figures.escapeMs >= 0) std::printf(", Escape took %.0f ms", figures.escapeMs);
    if (figures.terminateMs >= 0) std::printf(", SIGTERM took %.0f ms", figures.terminateMs);
    std::printf("\n");
    std::fflush(stdout);
  }

  int turn = 0;
};

std::vector<std::size_t> sizes() {
  const char* configured = std::getenv("GLOSSWEAVE_LONG_ANSWER_KB");
  std::vector<std::size_t> kilobytes;
  std::istringstream list(configured != nullptr ? configured : "50,200,1000");
  for (std::string item; std::getline(list, item, ',');)
    if (!item.empty()) kilobytes.push_back(std::stoul(item));
  return kilobytes;
}

TEST_F(LongAnswerOnX11Test, DISABLED_OneLongParagraphStreamsIntoTheShownPopup) {
  startEverything();
  if (HasFatalFailure()) return;
  for (const std::size_t kilobytes : sizes()) {
    const Figures figures = stream(kilobytes, Leave::no);
    print(std::to_string(kilobytes) + " KB, one paragraph", figures);
    output({"xdotool", "key", "Escape"});
    ASSERT_TRUE(eventually([&] { return visibleWindows(glossweave.pid).size() == baseWindows; }, 180s))
        << diagnosis(glossweave);
  }
  print("1000 KB, Escape after 2 s", stream(1000, Leave::escape, 2s));
  print("1000 KB, SIGTERM after 6 s", stream(1000, Leave::terminate, 6s));
}

}  // namespace
}  // namespace glossweave
