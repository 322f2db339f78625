// Clicks on the tray icon against a program nobody here wrote (mousepad, a GTK editor), as a user
// makes them one after another: a sentence selected with the mouse or with the keyboard, after a short
// or a long answer, each click reads the new selection and asks for its translation. The same steps,
// repeated many times, are the long run (disabled by default) used to hunt crashes of the real program.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tray_program_on_x11.h"
#include "base/json.h"
#include "localization/l10n.h"
#include "support/fake_openrouter_service.h"
#include "support/required_part.h"
#include "support/slow_editor.h"
#include "support/test_paths.h"

// Last, and without its None: the macro would break GoogleTest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None

namespace glossweave {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kSentences = {
    "Le chat dort sur le canapé.",
    "Il pleut depuis ce matin.",
    "Nous partirons demain à l'aube.",
};

// How the user selects a sentence in the editor.
enum class Selecting { mouse, keyboardHome, keyboardLeft };
// How the user leaves the popup: Escape once the answer is shown, Escape while it still streams, or
// not at all (the next selection starts with a click into the text, or with a switch to the editor
// through the window manager, as Alt+Tab or a taskbar does, the popup still shown).
enum class Leaving { escapeAfterAnswer, escapeAtOnce, leaveOpen, switchAway };

struct ClickStep {
  const char* what;
  Selecting how;
  std::size_t answerBytes;
  Leaving leaving = Leaving::escapeAfterAnswer;
  // The text of the conversation already kept for the editor: it is shown again, without a request.
  bool sameTextAgain = false;
};

// The session the program runs in: one that names no desktop, and GNOME's, where Qt loads its GTK
// platform theme (and GTK with it) when Debian's recommended qt6-gtk-platformtheme is installed.
class TrayClicksOnX11Test : public testing::TrayProgramOnX11,
                            public ::testing::WithParamInterface<std::string> {
 protected:
  // Selects, clicks and checks the translation of each step in turn.
  void runSteps(const std::vector<ClickStep>& steps);

  // The connected program (answers "Hello everyone"), and mousepad showing the sentences, in front.
  void startEverything() {
    openRouter.setCompletion({.deltas = {"Hello", " everyone"}});
    const bool gtkSession = !GetParam().empty();
    if (gtkSession) {
      GLOSSWEAVE_REQUIRE_PART(
          std::filesystem::exists("/usr/lib/x86_64-linux-gnu/qt6/plugins/platformthemes/libqgtk3.so"),
          "qt6-gtk-platformtheme", "Qt's GTK platform theme is missing");
      sessionEnvironment.push_back("XDG_CURRENT_DESKTOP=" + GetParam());
    }
    startConnectedProgram("tray");
    if (HasFatalFailure()) return;
    if (gtkSession) {
      ASSERT_TRUE(hasLoaded("libqgtk3.so")) << "Qt did not load its GTK theme" << diagnosis(glossweave);
      ASSERT_TRUE(hasLoaded("libgtk-3.so")) << diagnosis(glossweave);
    }

    const std::filesystem::path document = folder.path() / "sentences.txt";
    std::ofstream(document) << kSentences[0] << "\n" << kSentences[1] << "\n" << kSentences[2];
    mousepad = desktop.start({"mousepad", document.string()});
    ASSERT_TRUE(eventually([&] { return desktop.activeWindowProcess() == mousepad.pid(); }, 30s))
        << "mousepad did not come to the front" << desktop.programsLog();
    ASSERT_TRUE(eventually([&] { return textView().has_value(); }, 30s)) << "mousepad is not on AT-SPI";
  }

  // mousepad's text view as AT-SPI shows it.
  std::optional<testing::AccessibleNode> textView() {
    for (testing::AccessibleNode& node : desktop.accessibleNodes(mousepad.pid()))
      if (node.role == "text" && node.text.find(kSentences[0]) != std::string::npos && node.width > 0)
        return std::move(node);
    return std::nullopt;
  }

  // Brings mousepad to the front and selects a sentence as the user would; answers the sentence.
  // While the popup is open the user gets there with a click into the text, which also puts the
  // popup away, or (`switching`) through the window manager alone, the popup left where it is.
  std::string select(Selecting how, int turn, bool switching = false) {
    if (!switching && visibleWindows(glossweave.pid).size() > baseWindows) {
      const auto view = textView();
      if (!view) return {};
      output(
          {"xdotool", "mousemove", std::to_string(view->x + 40), std::to_string(view->y + 8), "click", "1"});
      eventually([&] { return visibleWindows(glossweave.pid).size() == baseWindows; }, 10s);
    }
    // Only its visible window: GTK's hidden leader window carries the same name, and the window
    // manager ignores a request to activate that one.
    output({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(mousepad.pid()), "--name",
            "Mousepad", "windowactivate", "--sync"});
    if (!eventually([&] { return desktop.activeWindowProcess() == mousepad.pid(); }, 10s)) {
      ADD_FAILURE() << "mousepad did not become the active window; the active one belongs to process "
                    << desktop.activeWindowProcess() << diagnosis(glossweave);
      return {};
    }
    // The editor keeps the keys: the popup does not take the activation back a moment later.
    std::this_thread::sleep_for(300ms);
    if (desktop.activeWindowProcess() != mousepad.pid()) {
      ADD_FAILURE() << "the activation went back to process " << desktop.activeWindowProcess()
                    << diagnosis(glossweave);
      return {};
    }
    switch (how) {
      case Selecting::mouse: {
        // Three clicks on the first line select it.
        const auto view = textView();
        if (!view) return {};
        output({"xdotool", "mousemove", std::to_string(view->x + 20), std::to_string(view->y + 8), "click",
                "--repeat", "3", "--delay", "60", "1"});
        return kSentences[0];
      }
      case Selecting::keyboardHome:
        output({"xdotool", "key", "--delay", "40", "ctrl+End", "shift+Home"});
        return kSentences[2];
      case Selecting::keyboardLeft: {
        // The last words of the last line, a different number of them each turn.
        const std::string tail = turn % 2 == 0 ? "l'aube." : "demain à l'aube.";
        std::vector<std::string> keys = {"xdotool", "key", "--delay", "30", "ctrl+End"};
        const std::size_t characters = tail == "l'aube." ? 7 : 16;
        for (std::size_t index = 0; index < characters; ++index) keys.push_back("shift+Left");
        output(keys);
        return tail;
      }
    }
    return {};
  }

  // The names and texts of what glossweave shows, one per line.
  std::string shownTexts() {
    std::string shown;
    for (const testing::AccessibleNode& node : desktop.accessibleNodes(glossweave.pid))
      if (!node.name.empty() || !node.text.empty())
        shown += "\n  " + node.role + " \"" + node.name + "\" " + node.text.substr(0, 200);
    return shown;
  }

  // The bodies of the translation requests so far.
  std::vector<std::string> completionBodies() {
    std::vector<std::string> bodies;
    for (const auto& request : openRouter.requests())
      if (request.path == "/api/v1/chat/completions") bodies.push_back(request.body);
    return bodies;
  }
  std::size_t completionRequests() { return completionBodies().size(); }

  // The text a translation request asks for: its user message's source text.
  static std::string requestedText(const std::string& body) {
    try {
      const json::Json request = json::Json::parse(body);
      for (const json::Json& message : request.at("messages")) {
        if (message.at("role") != "user") continue;
        const json::Json content = json::Json::parse(message.at("content").get<std::string>());
        if (content.value("kind", "") == "translation_source") return content.at("text").get<std::string>();
      }
    } catch (const std::exception&) {
    }
    return {};
  }

  // What the tray icon tells of the selection: the tooltip it shows when the pointer comes to rest on
  // it (empty when none came). The pointer stays there, as after a click on the icon.
  std::string iconTooltip() {
    const auto [x, y, width, height] = windowGeometry(icon);
    const auto tooltip = [&]() -> std::optional<std::string> {
      for (const testing::AccessibleNode& node : desktop.accessibleNodes(glossweave.pid))
        if (node.role == "tool tip" && node.width > 0) return node.name;
      return std::nullopt;
    };
    // Away first: a pointer already resting on the icon shows no new tooltip.
    output({"xdotool", "mousemove", std::to_string(x - 300), std::to_string(y + 300)});
    eventually([&] { return !tooltip(); }, 5s);
    output({"xdotool", "mousemove", std::to_string(x + width / 2), std::to_string(y + height / 2)});
    std::optional<std::string> shown;
    eventually([&] { return (shown = tooltip()).has_value(); }, 5s);
    return shown.value_or("");
  }

  void clickIcon() { clickTheIcon(); }

  // Clicks the icon and waits for the popup and for a request that asks for `text` (none when the
  // same text is read again: its conversation is shown again); then for the answer's end (`answerEnd`
  // shown), and leaves as `leaving` says.
  void clickAndTranslate(const std::string& text, const std::string& answerEnd, const std::string& step,
                         Leaving leaving = Leaving::escapeAfterAnswer, bool sameTextAgain = false) {
    const pid_t pid = glossweave.pid;
    const std::size_t before = completionRequests();
    clickIcon();
    ASSERT_TRUE(eventually([&] {
      return visibleWindows(pid).size() == baseWindows + 1 || !isRunning(glossweave);
    })) << step
        << ": no popup" << diagnosis(glossweave);
    ASSERT_TRUE(isRunning(glossweave)) << step << diagnosis(glossweave);
    if (!sameTextAgain) {
      ASSERT_TRUE(eventually([&] { return completionRequests() > before; }, 20s))
          << step << ": no request for \"" << text << "\"; the popup shows:" << shownTexts()
          << diagnosis(glossweave);
      const std::string asked = requestedText(completionBodies().back());
      EXPECT_NE(asked.find(text), std::string::npos)
          << step << ": asked for something else than \"" << text << "\": \"" << asked.substr(0, 400) << "\"";
    }
    if (leaving != Leaving::escapeAtOnce) {
      EXPECT_TRUE(eventually(
          [&] {
            for (const testing::AccessibleNode& node : desktop.accessibleNodes(pid))
              if (node.text.ends_with(answerEnd)) return true;
            return false;
          },
          30s))
          << step << ": the answer was not shown" << diagnosis(glossweave);
    }
    if (sameTextAgain) {
      EXPECT_EQ(completionRequests(), before) << step << ": the same text was asked for again";
    }
    if (leaving == Leaving::leaveOpen || leaving == Leaving::switchAway) return;
    output({"xdotool", "key", "Escape"});
    ASSERT_TRUE(eventually([&] { return visibleWindows(pid).size() == baseWindows; }))
        << step << ": Escape did not dismiss" << diagnosis(glossweave);
  }

  void setAnswer(std::size_t bytes) {
    if (bytes < 100) {
      openRouter.setCompletion({.deltas = {"Hello", " everyone"}});
      return;
    }
    std::vector<std::string> deltas;
    for (std::size_t sent = 0; sent < bytes; sent += 64) deltas.push_back(std::string(63, 'w') + " ");
    deltas.push_back("end of the long answer");
    openRouter.setCompletion({.deltas = std::move(deltas)});
  }
};

void TrayClicksOnX11Test::runSteps(const std::vector<ClickStep>& steps) {
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const ClickStep& step = steps[index];
    setAnswer(step.answerBytes);
    const bool switching = index > 0 && steps[index - 1].leaving == Leaving::switchAway;
    const std::string text = select(step.how, static_cast<int>(index), switching);
    if (HasFailure()) return;
    if (switching) {
      // The conversation stays shown, inactive, beside the editor: the first click puts it away, as a
      // click on a shown conversation does; the editor keeps the activation all along.
      clickIcon();
      ASSERT_TRUE(eventually([&] { return visibleWindows(glossweave.pid).size() == baseWindows; }))
          << step.what << ": the click did not put the shown conversation away" << diagnosis(glossweave);
      ASSERT_EQ(desktop.activeWindowProcess(), mousepad.pid()) << step.what << diagnosis(glossweave);
    }
    clickAndTranslate(text, step.answerBytes < 100 ? "everyone" : "end of the long answer", step.what,
                      step.leaving, step.sameTextAgain);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(isRunning(glossweave)) << diagnosis(glossweave);
}

TEST_P(TrayClicksOnX11Test, AClickReadsAMouseSelectionAndShowsTheWholeLongAnswer) {
  startEverything();
  if (HasFatalFailure()) return;
  runSteps({{"a sentence selected with the mouse", Selecting::mouse, 20 * 1024}});
}

// A click with nothing selected in mousepad, which shows that it handled the copy key (it answers the
// ping after it) and copies nothing: a quit a moment later ends at once, not after the late-copy
// guard's wait (it took 5 s for 10 s after such a click).
TEST_P(TrayClicksOnX11Test, AQuitAfterAClickWithNothingSelectedIsQuick) {
  startEverything();
  if (HasFatalFailure()) return;
  output({"xdotool", "key", "ctrl+End"});
  clickIcon();
  ASSERT_TRUE(eventually([&] { return visibleWindows(glossweave.pid).size() == baseWindows + 1; }, 10s))
      << "no popup" << diagnosis(glossweave);
  // The capture's own bounded end.
  std::this_thread::sleep_for(2s);
  const auto asked = std::chrono::steady_clock::now();
  ::kill(glossweave.pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return read(glossweave.statusFile).ends_with('\n'); }, 10s))
      << diagnosis(glossweave);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms) << "the quit waited for the guard";
  EXPECT_EQ(read(glossweave.statusFile), "0\n") << diagnosis(glossweave);
  EXPECT_EQ(completionRequests(), 0u);
}

// Beside the usual autocutsel pair keeping CLIPBOARD and PRIMARY in step (its content lists targets
// it refuses to convert): a click translates mousepad's selection, and the clipboard is as it was.
TEST_P(TrayClicksOnX11Test, BesideAutocutselForBothSelectionsAClickTranslates) {
  GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/autocutsel"), "autocutsel",
                          "autocutsel is missing");
  startEverything();
  if (HasFatalFailure()) return;
  testing::DesktopProcess clipboard = desktop.start({"autocutsel", "-selection", "CLIPBOARD"});
  testing::DesktopProcess primary = desktop.start({"autocutsel", "-selection", "PRIMARY"});
  ASSERT_TRUE(clipboard.isStarted() && primary.isStarted()) << desktop.programsLog();
  const std::string text = select(Selecting::mouse, 0);
  std::this_thread::sleep_for(1500ms);  // the pair settles on the selection
  const std::string before = output({"/bin/sh", "-c", "xclip -o -selection clipboard; echo"});
  clickAndTranslate(text, "everyone", "beside autocutsel");
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(output({"/bin/sh", "-c", "xclip -o -selection clipboard; echo"}), before)
      << diagnosis(glossweave);
  clipboard.stop();
  primary.stop();
}

// The tray menu shows Ctrl+Q beside Quit: pressed while the popup has the keys, it ends the program as
// Quit does (its leak check lets through only the key-event copies Qt's AT-SPI bridge still holds).
TEST_P(TrayClicksOnX11Test, CtrlQWhileThePopupHasTheKeysQuits) {
  for (std::string& entry : keysBeforeTheEndEnvironment()) sessionEnvironment.push_back(std::move(entry));
  startEverything();
  if (HasFatalFailure()) return;
  const std::string text = select(Selecting::mouse, 0);
  clickAndTranslate(text, "everyone", "a translation left open", Leaving::leaveOpen);
  if (HasFatalFailure()) return;
  output({"xdotool", "key", "ctrl+q"});
  EXPECT_TRUE(eventually([&] { return read(glossweave.statusFile).ends_with('\n'); }, 30s))
      << "Ctrl+Q did not end the program" << diagnosis(glossweave);
  EXPECT_EQ(read(glossweave.statusFile), "0\n") << diagnosis(glossweave);
}

// Selections made with the keyboard (Shift+Home, Shift+Left) between the mouse's: after a long answer,
// after a click into the text put a conversation away, and after a switch to the editor with the
// conversation still shown, each click reads the new selection (the same sentence again shows its
// conversation again).
TEST_P(TrayClicksOnX11Test, KeyboardSelectionsAfterALongAnswerOrWithAConversationLeftShown) {
  startEverything();
  if (HasFatalFailure()) return;
  runSteps({
      {"a first sentence selected with the mouse", Selecting::mouse, 10},
      {"then one selected with Shift+Home", Selecting::keyboardHome, 10},
      {"then words selected with Shift+Left", Selecting::keyboardLeft, 10},
      {"a sentence selected with the mouse, after the keyboard", Selecting::mouse, 20 * 1024},
  });
  if (HasFatalFailure()) return;
  runSteps({
      {"the sentence selected with the mouse again: its 20 KB answer is shown again", Selecting::mouse,
       20 * 1024, Leaving::escapeAfterAnswer, true},
      {"Shift+Home right after a 20 KB answer", Selecting::keyboardHome, 20 * 1024},
      {"Shift+Left right after a 20 KB answer", Selecting::keyboardLeft, 10},
  });
  if (HasFatalFailure()) return;
  runSteps({
      {"the mouse, the popup left open", Selecting::mouse, 10, Leaving::leaveOpen},
      {"Shift+Home after a click into the text put the popup away", Selecting::keyboardHome, 20 * 1024,
       Leaving::leaveOpen},
      {"Shift+Left after a click into the text put a 20 KB answer away", Selecting::keyboardLeft, 10},
  });
  if (HasFatalFailure()) return;
  runSteps({
      {"a first sentence selected with the mouse", Selecting::mouse, 10, Leaving::switchAway},
      {"Shift+Home after a switch to the editor, the popup still open", Selecting::keyboardHome, 10,
       Leaving::switchAway},
      {"Shift+Left after a switch to the editor, the popup still open", Selecting::keyboardLeft, 10},
  });
}

// Lines the user types into the editor and then selects with the keyboard, each after a translation:
// every click reads the selection the editor shows, and the icon is ready only while there is one.
// The pointer stays on the tray icon, in the panel's strip at the top, from one click to the next, and
// nothing but keys reaches the editor in between.
struct TypedSelection {
  const char* what;
  std::string line;               // typed on a new last line
  std::vector<std::string> keys;  // pressed after the typing
  bool wholeDocument = false;     // the keys select every line, not the typed one
  std::string typedAfter;         // typed after the keys, replacing the selection
};

TEST_P(TrayClicksOnX11Test, LinesTypedThenSelectedWithTheKeyboardAreReadOnEveryClick) {
  startEverything();
  if (HasFatalFailure()) return;
  runSteps({{"an earlier translation of a sentence selected with the mouse", Selecting::mouse, 10}});
  if (HasFatalFailure()) return;

  const std::string everyCharacter = "Each character of this line taken with Shift+Left.";
  const std::vector<TypedSelection> rows = {
      {"Shift+Home", "Second keyboard selection typed right after.", {"shift+Home"}},
      {"Shift+Left once per character", everyCharacter,
       std::vector<std::string>(everyCharacter.size(), "shift+Left")},
      {"Ctrl+A", "The whole document, this line included.", {"ctrl+a"}, true},
      {"typing that replaces the selection",
       "A selection the next key replaces.",
       {"shift+Home"},
       false,
       "Replaced"},
  };
  std::string document = kSentences[0] + "\n" + kSentences[1] + "\n" + kSentences[2];
  for (const TypedSelection& row : rows) {
    SCOPED_TRACE(row.what);
    // Escape gave the activation back to the editor; the user goes on typing there.
    ASSERT_TRUE(eventually([&] { return desktop.activeWindowProcess() == mousepad.pid(); }, 10s))
        << "the editor did not get the activation back" << diagnosis(glossweave);
    output({"xdotool", "key", "--delay", "40", "ctrl+End", "Return"});
    output({"xdotool", "type", "--delay", "20", row.line});
    document += "\n" + row.line;
    std::vector<std::string> keys = {"xdotool", "key", "--delay", "30"};
    keys.insert(keys.end(), row.keys.begin(), row.keys.end());
    output(keys);
    if (!row.typedAfter.empty()) {
      // Ready while the line is selected; the typing replaces it and leaves nothing selected.
      std::string tooltip;
      EXPECT_TRUE(
          eventually([&] { return (tooltip = iconTooltip()) == L10n::string("status.ready_tooltip"); }, 5s))
          << "the icon is not ready with the line selected: \"" << tooltip << "\"";
      output({"xdotool", "type", "--delay", "20", row.typedAfter});
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(
          eventually([&] { return (tooltip = iconTooltip()) == L10n::string("status.idle_tooltip"); }, 5s))
          << "the icon stays \"" << tooltip << "\" with nothing selected";
      document.erase(document.size() - row.line.size());
      document += row.typedAfter;
      continue;
    }
    const std::string selected = row.wholeDocument ? document : row.line;
    std::this_thread::sleep_for(1s);
    const std::string tooltip = iconTooltip();
    EXPECT_EQ(tooltip, L10n::string("status.ready_tooltip")) << "the icon is not ready with a selection";
    clickAndTranslate(selected, "everyone", row.what);
    if (HasFatalFailure()) return;
    const std::vector<std::string> bodies = completionBodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(requestedText(bodies.back()), selected);
  }
  EXPECT_TRUE(isRunning(glossweave)) << diagnosis(glossweave);
}

// The accessibility helper ends (killed, as a crash would end it) while the editor keeps the focus: the
// new helper is told to watch the same field, so the icon goes out when the selection is gone and
// lights for a new keyboard selection there, and the first click translates it.
TEST_P(TrayClicksOnX11Test, AfterTheHelperEndsTheStillFocusedEditorLightsTheIconAndTranslates) {
  startEverything();
  if (HasFatalFailure()) return;
  const std::string ready = L10n::string("status.ready_tooltip");
  const std::string idle = L10n::string("status.idle_tooltip");
  std::string tooltip;
  select(Selecting::keyboardHome, 0);
  if (HasFailure()) return;
  ASSERT_TRUE(eventually([&] { return (tooltip = iconTooltip()) == ready; }, 10s))
      << "not ready before the helper ended: \"" << tooltip << "\"" << diagnosis(glossweave);
  const pid_t helper = accessibilityHelperOf(glossweave.pid);
  ASSERT_GT(helper, 0) << "no accessibility helper beside the program";
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] {
        const pid_t now = accessibilityHelperOf(glossweave.pid);
        return now > 0 && now != helper;
      },
      10s))
      << "no new helper" << diagnosis(glossweave);
  // In the same field, the editor focused all along: the selection goes, then a new one is made.
  output({"xdotool", "key", "--delay", "40", "End"});
  EXPECT_TRUE(eventually([&] { return (tooltip = iconTooltip()) == idle; }, 10s))
      << "the icon stays \"" << tooltip << "\" with nothing selected after the helper ended"
      << diagnosis(glossweave);
  output({"xdotool", "key", "--delay", "40", "shift+Home"});
  const auto selected = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return (tooltip = iconTooltip()) == ready; }, 10s))
      << "the icon stays \"" << tooltip << "\" with a new selection after the helper ended"
      << diagnosis(glossweave);
  std::cerr << "the icon lit "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     selected)
                   .count()
            << " ms after the selection (a tooltip's showing included)\n";
  clickAndTranslate(kSentences[2], "everyone", "the first click after the helper ended");
  EXPECT_TRUE(isRunning(glossweave)) << diagnosis(glossweave);
}

// The popup's target language changed by its picker, the popup put away with Escape: the tray menu's
// "Show Last Translation" shows the conversation again the first time it is chosen, with the button
// held or tapped.
TEST_P(TrayClicksOnX11Test, ShowLastTranslationAfterTheTargetLanguageChanged) {
  startEverything();
  if (HasFatalFailure()) return;
  const pid_t pid = glossweave.pid;
  const std::string text = select(Selecting::mouse, 0);
  clickAndTranslate(text, "everyone", "a first translation", Leaving::leaveOpen);
  if (HasFatalFailure()) return;
  // The popup's language picker, which shows a language by its own name: another language from its
  // list, found where the open list shows it (the closed lists' items have no place on screen).
  std::vector<std::string> languages;
  for (const SupportedLanguage& language : L10n::supportedLanguages())
    languages.push_back(language.nativeName);
  std::optional<testing::AccessibleNode> picker;
  for (testing::AccessibleNode& node : desktop.accessibleNodes(pid))
    if (node.role == "combo box" && node.width > 0 &&
        std::ranges::find(languages, node.name) != languages.end())
      picker = node;
  ASSERT_TRUE(picker) << "no language picker in the popup:" << shownTexts();
  const std::string chosen = picker->name == "English" ? languages.back() : "English";
  const std::size_t before = completionRequests();
  ASSERT_TRUE(click(pid, picker->name, "combo box")) << diagnosis(glossweave);
  std::optional<testing::AccessibleNode> other;
  ASSERT_TRUE(eventually([&] {
    for (testing::AccessibleNode& node : desktop.accessibleNodes(pid))
      if (node.role == "list item" && node.width > 0 && node.name == chosen) other = node;
    return other.has_value();
  })) << "the picker's list did not open:"
      << shownTexts();
  // Near its start: the open list reports its rows wider than it draws them.
  output({"xdotool", "mousemove", std::to_string(other->x + 8), std::to_string(other->y + other->height / 2),
          "click", "1"});
  ASSERT_TRUE(eventually([&] { return completionRequests() > before; }, 20s))
      << "no translation into the new language:" << shownTexts();
  EXPECT_TRUE(eventually([&] {
    for (const testing::AccessibleNode& node : desktop.accessibleNodes(pid))
      if (node.text.ends_with("everyone")) return true;
    return false;
  }));
  // The tray menu's first entry, chosen as a hand chooses it with the button held a moment, then
  // with a tap (a touchpad's tap-to-click or a touch screen: press and release in one instant).
  for (const char* choosing : {"held", "tap"}) {
    SCOPED_TRACE(choosing);
    output({"xdotool", "key", "Escape"});
    ASSERT_TRUE(eventually([&] { return visibleWindows(pid).size() == baseWindows; }))
        << "Escape did not dismiss" << diagnosis(glossweave);
    // The tray menu, by the icon's context click. Under the sanitizers the menu at times does not
    // open at the first click (1 run in 6); its opening is not what this test is about, so the click
    // is repeated until it opens.
    const auto [x, y, width, height] = windowGeometry(icon);
    bool menuShown = false;
    for (int attempt = 0; attempt < 3 && !menuShown; ++attempt) {
      output({"xdotool", "mousemove", std::to_string(x + width / 2), std::to_string(y + height / 2), "click",
              "3"});
      menuShown = eventually([&] { return visibleWindows(pid).size() == baseWindows + 1; }, 4s);
    }
    ASSERT_TRUE(menuShown) << "the tray menu did not open" << diagnosis(glossweave);
    // While shown, the menu and its entries are in the program's accessible tree, where a screen
    // reader finds them.
    const std::string entry = L10n::string("menu.reopen_translation");
    EXPECT_TRUE(eventually(
        [&] {
          for (const testing::AccessibleNode& node : desktop.accessibleNodes(pid))
            if (node.role == "menu item" && node.name == entry && node.width > 0) return true;
          return false;
        },
        5s))
        << "the tray menu's entries are not in the accessible tree" << shownTexts();
    // The pointer moved there in steps as a hand moves it (a Qt menu takes a click only after the
    // pointer has moved over it a few times).
    std::this_thread::sleep_for(1s);
    for (int step = 1; step <= 10; ++step)
      output({"xdotool", "mousemove", std::to_string(x + width / 2 - 11 * step),
              std::to_string(y + height / 2 + 24 * step / 10)});
    std::this_thread::sleep_for(200ms);
    if (std::string(choosing) == "held") {
      output({"xdotool", "mousedown", "1", "sleep", "0.15", "mouseup", "1"});
    } else {
      // The program is held a moment while the tap is made: it reads the press only once the menu
      // has taken the tap and closed, as a loaded machine reads it.
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
      output({"xdotool", "click", "1"});
      std::this_thread::sleep_for(150ms);
      ASSERT_EQ(::kill(pid, SIGCONT), 0);
    }
    EXPECT_TRUE(eventually(
        [&] {
          for (const testing::AccessibleNode& node : desktop.accessibleNodes(pid))
            if (node.role == "text" && node.width > 0 && node.text.ends_with("everyone")) return true;
          return false;
        },
        5s))
        << "the last translation was not shown" << shownTexts() << diagnosis(glossweave);
    // Still shown a moment later: not put away by the press that chose it.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(visibleWindows(pid).size(), baseWindows + 1) << "the popup went away" << diagnosis(glossweave);
  }
}

// The long run: GLOSSWEAVE_TRAY_CLICKS clicks (default 40), the selections and answers taking turns.
// Run it with --gtest_also_run_disabled_tests under the sanitizers.
TEST_P(TrayClicksOnX11Test, DISABLED_ManyClicksInARow) {
  startEverything();
  if (HasFatalFailure()) return;
  const char* configured = std::getenv("GLOSSWEAVE_TRAY_CLICKS");
  const int clicks = configured != nullptr ? std::atoi(configured) : 40;
  for (int turn = 0; turn < clicks; ++turn) {
    const auto how = static_cast<Selecting>(turn % 3);
    const std::size_t answer = turn % 4 == 3 ? 20 * 1024 : 10;
    setAnswer(answer);
    const std::string text = select(how, turn);
    clickAndTranslate(text, answer < 100 ? "everyone" : "end of the long answer",
                      "click " + std::to_string(turn),
                      turn % 5 == 4   ? Leaving::leaveOpen
                      : turn % 5 == 2 ? Leaving::escapeAtOnce
                                      : Leaving::escapeAfterAnswer);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(isRunning(glossweave)) << diagnosis(glossweave);
}

INSTANTIATE_TEST_SUITE_P(Sessions, TrayClicksOnX11Test,
                         ::testing::Values(std::string(), std::string("GNOME")),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param.empty() ? std::string("Unnamed") : info.param;
                         });

// A slow editor in front whose window answers no pings: by default the Qt one on the accessibility
// bus that offers nothing as PRIMARY, so that a capture copies from it with the keystroke; the user's
// clipboard held by another program (xclip), and the connected program with its tray icon.
class SlowEditorInTrayTest : public testing::TrayProgramOnX11 {
 protected:
  using Toolkit = testing::SlowEditor::Toolkit;

  void start(std::chrono::milliseconds copyDelay, Toolkit toolkit = Toolkit::qt) {
    startConnectedProgramBesideTheUsersWords("slow");
    if (HasFatalFailure()) return;
    editor.emplace(desktop, toolkit, copyDelay);
    GLOSSWEAVE_REQUIRE_PART(editor->ready(), testing::SlowEditor::package(toolkit),
                            "the editor did not start: " + desktop.programsLog());
    activateTheEditor();
  }

  // The Qt test editor titled `title`, on the tree, in the copy mode `mode` with its `argument`.
  testing::DesktopProcess startTestEditor(const std::string& title, const std::string& mode,
                                          const std::string& argument) {
    return desktop.start(
        {(testing::binaryDir() / "bin" / "glossweave_accessible_test_app").string(), title, mode, argument},
        {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb", "ASAN_OPTIONS=detect_leaks=0",
         "NO_AT_BRIDGE=0"});
  }

  // Brings the editor to the front, its window found by name (a Tk window names no process).
  void activateTheEditor() {
    output({"xdotool", "search", "--onlyvisible", "--name", "^" + editor->windowName() + "$",
            "windowactivate", "--sync"});
    ASSERT_TRUE(eventually([&] {
      return output({"xdotool", "getactivewindow", "getwindowname"}) == editor->windowName() + "\n";
    })) << "the editor did not come to the front";
  }

  // A double click on the tray icon: the editor's selection is translated, and a moment later (every
  // capture has ended and put back what it saved) the clipboard is the user's.
  void doubleClickTheIconAndExpectTheUsersClipboard() {
    clickTheIcon(1, 2);
    EXPECT_TRUE(eventually([&] { return requestsFor(testing::SlowEditor::kSelected) > 0; }, 20s))
        << "the editor's selection was not asked for" << diagnosis(glossweave);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(pasted(), "the user's words\n") << diagnosis(glossweave);
    EXPECT_TRUE(isRunning(glossweave)) << diagnosis(glossweave);
  }

  // The stand-in clipboard manager (started with `arguments`, see its source), then the user's words
  // copied by xclip, which the manager takes over too.
  testing::DesktopProcess startManagerAndCopyTheUsersWords(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{
        (testing::binaryDir() / "bin" / "glossweave_taking_over_manager").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    testing::DesktopProcess manager = desktop.start(command);
    EXPECT_TRUE(manager.isStarted());
    EXPECT_EQ(manager.readLine(10s), "ready") << desktop.programsLog();
    userClipboard.stop();
    std::ofstream(folder.path() / "user") << "the user's words";
    userClipboard = desktop.start(
        {"xclip", "-quiet", "-selection", "clipboard", "-i", (folder.path() / "user").string()});
    EXPECT_TRUE(eventually([&] { return pasted() == "the user's words\n"; })) << desktop.programsLog();
    return manager;
  }

  std::optional<testing::SlowEditor> editor;
};

// An editor that closes on the copy key, before it copies (it crashes, or quits on the key): the click
// gets its answer, that the application closed, which stays as the front changes by itself (to
// another application's window, or to this program's own settings window when no other is left to
// take it); the user's clipboard stays theirs.
TEST_F(SlowEditorInTrayTest, AnEditorClosingOnTheCopyKeySaysSoAndKeepsTheClipboard) {
  start(0ms);
  if (HasFatalFailure()) return;
  for (const bool anotherWindowLeft : {true, false}) {
    SCOPED_TRACE(anotherWindowLeft ? "another application's window left" : "only the program's own left");
    // Without another application's window to take the front, the window manager gives it to the
    // program's settings window.
    if (!anotherWindowLeft)
      output({"xdotool", "search", "--onlyvisible", "--name", "^" + editor->windowName() + "$",
              "windowminimize"});
    testing::DesktopProcess closing = startTestEditor("glossweave-closing", "--closing", "0");
    ASSERT_EQ(closing.readLine(10s), "ready") << desktop.programsLog();
    ASSERT_TRUE(eventually([&] {
      output({"xdotool", "search", "--onlyvisible", "--name", "^glossweave-closing$", "windowactivate"});
      return output({"xdotool", "getactivewindow", "getwindowname"}) == "glossweave-closing\n" &&
             desktop.isAccessible(closing.pid());
    })) << "the closing editor did not come to the front"
        << desktop.programsLog();
    clickTheIcon();
    EXPECT_TRUE(closing.waitForExit(10s)) << "the editor did not close on the copy key";
    const std::string said = L10n::string("selection.source_closed_body");
    EXPECT_TRUE(eventually([&] { return accessible(glossweave.pid, said).has_value(); }, 10s))
        << "the click said nothing of the closed editor" << diagnosis(glossweave);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(accessible(glossweave.pid, said).has_value()) << "the notice went with the front";
    EXPECT_EQ(pasted(), "the user's words\n") << diagnosis(glossweave);
    output({"xdotool", "key", "Escape"});
    EXPECT_TRUE(eventually([&] { return !accessible(glossweave.pid, said).has_value(); }, 5s));
    EXPECT_TRUE(isRunning(glossweave)) << diagnosis(glossweave);
  }
}

// The tray menu, opened while the editor takes its time to copy, ends the capture and stays open: no
// popup comes to take it away (a click meant for one of its entries would land in the popup), nothing
// is asked for, and the editor's late copy does not stay on the clipboard.
TEST_F(SlowEditorInTrayTest, TheTrayMenuOpenedDuringACaptureStaysOpen) {
  start(1500ms);
  if (HasFatalFailure()) return;
  const std::string quit = L10n::string("menu.quit_app");
  const auto menuShown = [&] {
    for (const testing::AccessibleNode& node : desktop.accessibleNodes(glossweave.pid))
      if (node.role == "menu item" && node.name == quit && node.width > 0) return true;
    return false;
  };
  clickTheIcon();
  std::this_thread::sleep_for(400ms);
  clickTheIcon(3);
  ASSERT_TRUE(eventually(menuShown, 5s)) << "the tray menu did not open" << diagnosis(glossweave);
  // Past the editor's copy and any answer the capture could have had.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(menuShown()) << "the tray menu was taken away" << diagnosis(glossweave);
    ASSERT_EQ(visibleWindows(glossweave.pid).size(), baseWindows + 1)
        << "a popup appeared beside the menu" << diagnosis(glossweave);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(requestsFor(testing::SlowEditor::kSelected), 0U);
  output({"xdotool", "key", "Escape"});
  EXPECT_TRUE(eventually([&] { return !menuShown(); }, 5s));
  EXPECT_EQ(pasted(), "the user's words\n") << diagnosis(glossweave);
  EXPECT_TRUE(isRunning(glossweave)) << diagnosis(glossweave);
}

// A double click on the tray icon while the editor takes 400 ms to copy (the second click lands while
// the first capture waits for the copy): the selection is translated and the clipboard is the user's.
TEST_F(SlowEditorInTrayTest, ADoubleClickOnTheIconReadsASlowEditorAndKeepsTheClipboard) {
  start(400ms);
  if (HasFatalFailure()) return;
  doubleClickTheIconAndExpectTheUsersClipboard();
}

// The user clicks into the editor, or presses a key there, while it is still busy with the copy key
// (people do, in a window that does not respond): it handles them after the key, so its copy is ours,
// and the user's words come back over it.
TEST_F(SlowEditorInTrayTest, AClickOrAKeyInTheEditorWhileItCopiesKeepsTheClipboard) {
  start(1500ms);
  if (HasFatalFailure()) return;
  for (const char* input : {"click", "key"}) {
    SCOPED_TRACE(input);
    if (std::string_view(input) == "key") {
      // A fresh editor with its word selected (the click placed the caret).
      editor.reset();
      editor.emplace(desktop, Toolkit::qt, 1500ms);
      ASSERT_TRUE(editor->ready()) << desktop.programsLog();
      activateTheEditor();
    }
    clickTheIcon();
    std::this_thread::sleep_for(300ms);
    if (std::string_view(input) == "key")
      output({"xdotool", "key", "End"});
    else
      output({"xdotool", "search", "--onlyvisible", "--name", "^" + editor->windowName() + "$", "mousemove",
              "--window", "%1", "200", "20", "click", "1"});
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(pasted(), "the user's words\n") << diagnosis(glossweave);
    output({"xdotool", "key", "Escape"});
    std::this_thread::sleep_for(300ms);
  }
}

// The editor busy 4 s with the key: the capture gives up, and SIGTERM comes right after. The program
// ends only once the editor's late copy has landed and been undone (within its bounded wait), so that
// copy does not outlive the program on the clipboard; it still ends, with status 0.
TEST_F(SlowEditorInTrayTest, QuittingWhileASourceIsGuardedLeavesNoLateCopy) {
  start(4000ms);
  if (HasFatalFailure()) return;
  clickTheIcon();
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return visibleWindows(glossweave.pid).size() > baseWindows; }))
      << "no popup" << diagnosis(glossweave);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::kill(glossweave.pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return read(glossweave.statusFile).ends_with('\n'); }, 15s))
      << "SIGTERM did not end the program" << diagnosis(glossweave);
  EXPECT_EQ(read(glossweave.statusFile), "0\n") << diagnosis(glossweave);
  // Past the editor's copy.
  std::this_thread::sleep_until(clicked + 5s);
  EXPECT_NE(pasted(), std::string(testing::SlowEditor::kSelected) + "\n");
}

// A source that answers the window manager at once while it takes 3 s to copy (a browser whose page is
// busy, an editor copying a large selection): SIGTERM a second after the click. The program waits for
// its copy, whatever it answered, puts the user's words back, and ends with status 0.
TEST_F(SlowEditorInTrayTest, QuittingWhileASourceAnsweringAtOnceCopiesLeavesNoLateCopy) {
  start(0ms);
  if (HasFatalFailure()) return;
  editor.reset();
  testing::DesktopProcess busy = startTestEditor("glossweave-busy", "--late-copy", "3000");
  ASSERT_EQ(busy.readLine(10s), "ready") << desktop.programsLog();
  ASSERT_TRUE(eventually([&] {
    output({"xdotool", "search", "--onlyvisible", "--name", "^glossweave-busy$", "windowactivate"});
    return desktop.activeWindowProcess() == busy.pid() && desktop.isAccessible(busy.pid());
  })) << "the busy editor did not come to the front";
  std::this_thread::sleep_for(500ms);
  clickTheIcon();
  const auto clicked = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(glossweave.pid, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return read(glossweave.statusFile).ends_with('\n'); }, 15s))
      << "SIGTERM did not end the program" << diagnosis(glossweave);
  EXPECT_EQ(read(glossweave.statusFile), "0\n") << diagnosis(glossweave);
  // Past the editor's copy.
  std::this_thread::sleep_until(clicked + 4s);
  EXPECT_NE(pasted(), std::string(testing::SlowEditor::kSelected) + "\n");
  busy.stop();
}

// A second SIGTERM while the program waits for a source given up on ends that wait at once: the user
// (or the session) asked twice.
TEST_F(SlowEditorInTrayTest, ASecondSigtermEndsTheWaitForAGuardedSource) {
  start(4000ms);
  if (HasFatalFailure()) return;
  clickTheIcon();
  ASSERT_TRUE(eventually([&] { return visibleWindows(glossweave.pid).size() > baseWindows; }))
      << "no popup" << diagnosis(glossweave);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::kill(glossweave.pid, SIGTERM), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(read(glossweave.statusFile).ends_with('\n')) << "it did not wait for the source";
  ASSERT_EQ(::kill(glossweave.pid, SIGTERM), 0);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return read(glossweave.statusFile).ends_with('\n'); }, 15s))
      << "SIGTERM did not end the program" << diagnosis(glossweave);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 1500ms);
  EXPECT_EQ(read(glossweave.statusFile), "0\n") << diagnosis(glossweave);
}

// A clipboard manager that owns every copy (it takes each one over at once, and again 20 ms later) and
// a double click on the tray icon while the editor takes 400 ms to copy: the selection is translated
// and what the clipboard holds at the end is the user's, served by the manager.
TEST_F(SlowEditorInTrayTest, ADoubleClickBesideAManagerOwningEveryCopyKeepsTheClipboard) {
  start(400ms);
  if (HasFatalFailure()) return;
  testing::DesktopProcess manager = startManagerAndCopyTheUsersWords({"20"});
  if (HasFatalFailure()) return;
  activateTheEditor();
  doubleClickTheIconAndExpectTheUsersClipboard();
  manager.stop();
}

// A click on the icon beside a clipboard manager that reads each copy at once but owns the clipboard
// with it only 100 ms later, after the program put the user's words back: the selection is translated
// and the user's words come back over the manager's late claim.
TEST_F(SlowEditorInTrayTest, AClickBesideAManagerClaimingLateKeepsTheClipboard) {
  start(0ms);
  if (HasFatalFailure()) return;
  testing::DesktopProcess manager = startManagerAndCopyTheUsersWords({"20", "100"});
  if (HasFatalFailure()) return;
  // The manager's own late claim of the user's words has landed, and settled.
  ASSERT_TRUE(eventually([&] {
    Display* display = XOpenDisplay(desktop.display().c_str());
    if (display == nullptr) return false;
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool byManager = false;
    if (owner != 0 &&
        XGetWindowProperty(display, owner, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1)
      byManager = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == manager.pid();
    if (data != nullptr) XFree(data);
    XCloseDisplay(display);
    return byManager;
  })) << "the manager did not take the user's words over";
  std::this_thread::sleep_for(300ms);
  activateTheEditor();
  clickTheIcon();
  EXPECT_TRUE(eventually([&] { return requestsFor(testing::SlowEditor::kSelected) > 0; }, 20s))
      << "the editor's selection was not asked for" << diagnosis(glossweave);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(pasted(), "the user's words\n") << diagnosis(glossweave);
  manager.stop();
}

// Beside a manager that reads each copy at once and owns the clipboard with it 400 ms later, as it
// lands after the capture put the user's words back: one that serves its text as STRING alone; a click
// into another window while the editor takes 400 ms to copy (the capture gives up on the copy it saw
// land, and puts the user's words back); a quit 300 ms after the editor's selection was read. Each
// time the user's words are on the clipboard afterwards, and stay.
struct LateManagerCase {
  std::vector<std::string> manager;
  std::chrono::milliseconds copyDelay;
  bool clickElsewhere = false;
  bool quit = false;
};

class SlowEditorBesideALateManagerTest : public SlowEditorInTrayTest {
 protected:
  void clickAndExpectTheUsersWords(const LateManagerCase& c) {
    start(c.copyDelay);
    if (HasFatalFailure()) return;
    testing::DesktopProcess manager = startManagerAndCopyTheUsersWords(c.manager);
    if (HasFatalFailure()) return;
    // The manager's own late claim of the user's words has landed.
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(pasted(), "the user's words\n");
    testing::DesktopProcess other;
    if (c.clickElsewhere) {
      other = desktop.start({"xterm", "-title", "glossweave-other"});
      ASSERT_TRUE(eventually([&] {
        return !output({"xdotool", "search", "--onlyvisible", "--name", "^glossweave-other$"}).empty();
      })) << "xterm did not show";
    }
    activateTheEditor();
    clickTheIcon();
    if (c.clickElsewhere) {
      std::this_thread::sleep_for(150ms);
      output({"xdotool", "search", "--onlyvisible", "--name", "^glossweave-other$", "windowactivate"});
    }
    if (c.quit) {
      ASSERT_TRUE(eventually([&] { return requestsFor(testing::SlowEditor::kSelected) > 0; }, 20s))
          << "the editor's selection was not asked for" << diagnosis(glossweave);
      std::this_thread::sleep_for(300ms);
      ::kill(glossweave.pid, SIGTERM);
      EXPECT_TRUE(eventually([&] { return read(glossweave.statusFile).ends_with('\n'); }, 10s));
      EXPECT_EQ(read(glossweave.statusFile), "0\n") << diagnosis(glossweave);
    }
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(pasted(), "the user's words\n") << diagnosis(glossweave);
    // Nothing trades the clipboard meanwhile: it stays the user's.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(pasted(), "the user's words\n");
    other.stop();
    manager.stop();
  }
};

TEST_F(SlowEditorBesideALateManagerTest, ServingStringAlone) {
  clickAndExpectTheUsersWords({{"20", "400", "string"}, 0ms});
}

// One that handles the changes one at a time, each in its turn after its 300 ms claim, reading
// whoever holds the clipboard by then.
TEST_F(SlowEditorBesideALateManagerTest, HandlingEachChangeInItsTurn) {
  clickAndExpectTheUsersWords({{"20", "300", "queue"}, 0ms});
}

TEST_F(SlowEditorBesideALateManagerTest, AClickIntoAnotherWindowWhileTheEditorCopies) {
  clickAndExpectTheUsersWords({{"20", "400"}, 400ms, true});
}

TEST_F(SlowEditorBesideALateManagerTest, AQuitSoonAfterTheRead) {
  clickAndExpectTheUsersWords({{"20", "400"}, 0ms, false, true});
}

// The user's clipboard is a GTK editor's copy of an Arabic line (mousepad serves it under many
// names, TEXT as COMPOUND_TEXT and STRING in Latin-1 with question marks): after a capture from the
// slow editor, every target comes back with the bytes mousepad served.
TEST_F(SlowEditorInTrayTest, AGtkEditorsNonAsciiClipboardComesBackTargetByTarget) {
  start(0ms);
  if (HasFatalFailure()) return;
  userClipboard.stop();
  const std::string line = "مرحبا بكم في الاختبار";
  std::ofstream(folder.path() / "arabic.txt") << line;
  testing::DesktopProcess gtkEditor = desktop.start({"mousepad", (folder.path() / "arabic.txt").string()});
  ASSERT_TRUE(eventually([&] { return desktop.activeWindowProcess() == gtkEditor.pid(); }, 30s))
      << "mousepad did not come to the front" << desktop.programsLog();
  std::this_thread::sleep_for(500ms);
  output({"xdotool", "key", "--delay", "80", "ctrl+a", "ctrl+c"});
  ASSERT_TRUE(eventually([&] { return pasted() == line + "\n"; })) << "mousepad did not copy the line";
  // Each target's bytes, as hexadecimal lines (some hold no line end, or bytes that are no text).
  const auto served = [&] {
    std::map<std::string, std::string> bytes;
    std::istringstream targets(output({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"}));
    for (std::string target; std::getline(targets, target);) {
      if (target == "TARGETS" || target == "TIMESTAMP" || target == "MULTIPLE" || target == "SAVE_TARGETS")
        continue;
      bytes[target] =
          output({"/bin/sh", "-c",
                  "xclip -o -selection clipboard -t '" + target + "' 2>/dev/null | od -An -v -tx1"});
    }
    return bytes;
  };
  const std::map<std::string, std::string> before = served();
  ASSERT_TRUE(before.contains("UTF8_STRING") && before.contains("COMPOUND_TEXT"))
      << before.size() << " targets";
  activateTheEditor();
  // Its first word, selected again.
  output({"xdotool", "key", "--delay", "80", "ctrl+Home", "ctrl+shift+Right"});
  clickTheIcon();
  EXPECT_TRUE(eventually([&] { return requestsFor(testing::SlowEditor::kSelected) > 0; }, 20s))
      << "the editor's selection was not asked for" << diagnosis(glossweave);
  std::this_thread::sleep_for(2s);
  const std::map<std::string, std::string> after = served();
  for (const auto& [target, bytes] : before) {
    const auto found = after.find(target);
    ASSERT_NE(found, after.end()) << target << " did not come back" << diagnosis(glossweave);
    EXPECT_EQ(found->second, bytes) << target;
  }
  gtkEditor.stop();
}

// The user's clipboard holds the very words then selected, with HTML beside them (as a copy from a
// page carries), and a manager that keeps every target reads each copy at once and owns it 400 ms
// later. The editor's copy carries the same words without the HTML: the manager's claim of it is the
// copy taken over, not the user's content, and the user's content comes back whole, HTML included.
TEST_F(SlowEditorInTrayTest, BesideALateManagerTheUsersSameWordsComeBackWithTheirHtml) {
  start(0ms);
  if (HasFatalFailure()) return;
  std::vector<std::string> command{(testing::binaryDir() / "bin" / "glossweave_taking_over_manager").string(),
                                   "20", "400", "all"};
  testing::DesktopProcess manager = desktop.start(command);
  ASSERT_EQ(manager.readLine(10s), "ready") << desktop.programsLog();
  userClipboard.stop();
  std::ofstream(folder.path() / "rich.tcl") << "wm withdraw .\n"
                                               "clipboard clear\n"
                                               "clipboard append -- {Slowly}\n"
                                               "clipboard append -type text/html -- {<b>Slowly</b>}\n"
                                               "puts ready\n"
                                               "flush stdout\n";
  userClipboard = desktop.start({"wish", (folder.path() / "rich.tcl").string()});
  ASSERT_EQ(userClipboard.readLine(10s), "ready") << desktop.programsLog();
  const auto html = [&] {
    return output({"/bin/sh", "-c", "xclip -o -selection clipboard -t text/html; echo"});
  };
  // The manager's own late claim of the user's content has landed, HTML and all.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(pasted(), "Slowly\n");
  ASSERT_EQ(html(), "<b>Slowly</b>\n");
  activateTheEditor();
  clickTheIcon();
  EXPECT_TRUE(eventually([&] { return requestsFor(testing::SlowEditor::kSelected) > 0; }, 20s))
      << "the editor's selection was not asked for" << diagnosis(glossweave);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(pasted(), "Slowly\n") << diagnosis(glossweave);
  EXPECT_EQ(html(), "<b>Slowly</b>\n") << diagnosis(glossweave);
  manager.stop();
}

// A selection of 5 MB in a Swing editor, beside a manager that reads each copy whole (in pieces)
// and owns it 400 ms after its read ends: the click says what kept it from translating (see below), and
// the user's words come back over the manager's late claim of the selection, and stay.
TEST_F(SlowEditorInTrayTest, BesideALateManagerAFiveMegabyteSelectionLeavesTheUsersWords) {
  start(0ms);
  if (HasFatalFailure()) return;
  testing::DesktopProcess manager = startManagerAndCopyTheUsersWords({"20", "400"});
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(pasted(), "the user's words\n");
  // A Swing text area (Tk serves no clipboard this large) holding 5 MB, all of it selected.
  std::ofstream(folder.path() / "LargeEditor.java")
      << "import javax.swing.*;\n"
         "public class LargeEditor {\n"
         "  public static void main(String[] arguments) throws Exception {\n"
         "    SwingUtilities.invokeAndWait(() -> {\n"
         "      JFrame frame = new JFrame(\"glossweave-large\");\n"
         "      JTextArea text = new JTextArea(\"Large words \".repeat(436907), 5, 40);\n"
         "      frame.add(new JScrollPane(text));\n"
         "      frame.pack();\n"
         "      frame.addWindowFocusListener(new java.awt.event.WindowAdapter() {\n"
         "        public void windowGainedFocus(java.awt.event.WindowEvent event) {\n"
         "          text.requestFocusInWindow();\n"
         "          text.selectAll();\n"
         "          System.out.println(\"ready\");\n"
         "          System.out.flush();\n"
         "        }\n"
         "      });\n"
         "      frame.setVisible(true);\n"
         "    });\n"
         "  }\n"
         "}\n";
  testing::DesktopProcess large = desktop.start({"java", (folder.path() / "LargeEditor.java").string()});
  GLOSSWEAVE_REQUIRE_PART(large.readLine(60s) == "ready", "openjdk-17-jdk",
                          "the Swing editor did not start: " + desktop.programsLog());
  ASSERT_TRUE(eventually([&] {
    return output({"xdotool", "getactivewindow", "getwindowname"}) == "glossweave-large\n";
  })) << "the large editor did not come to the front";
  clickTheIcon();
  // The editor hands the whole copy to the manager first: where that keeps it from answering within
  // the capture's time, the click says it did not respond; on a loaded machine its copy may land only
  // after that time, and a source that took the key and copied nothing by then has nothing selected.
  // It never says that the clipboard changed, which it did not.
  const std::vector<std::string> truthful = {L10n::string("translation.sourceTooLong", "Errors"),
                                             L10n::string("selection.unavailable_body"),
                                             L10n::string("selection.empty_body")};
  const std::string changed = L10n::string("selection.clipboard_body");
  std::string said;
  EXPECT_TRUE(eventually(
      [&] {
        for (const std::string& words : truthful)
          if (accessible(glossweave.pid, words)) said = words;
        if (accessible(glossweave.pid, changed)) said = changed;
        return !said.empty();
      },
      20s))
      << "the click said nothing" << diagnosis(glossweave);
  EXPECT_NE(said, changed);
  // Past the manager's whole read and its claim.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(pasted(), "the user's words\n") << diagnosis(glossweave);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pasted(), "the user's words\n");
  large.stop();
  manager.stop();
}

// Beside autocutsel keeping CLIPBOARD in step with the cut buffer (it lists USER, LENGTH and the like
// and refuses them): a click translates the editor's selection, and the user's words come back. (Its
// second instance for PRIMARY, the usual pair, takes PRIMARY from the editor, which then drops its
// selection: that is autocutsel's doing, not the capture's.)
TEST_F(SlowEditorInTrayTest, BesideAutocutselAClickTranslatesAndKeepsTheClipboard) {
  GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/autocutsel"), "autocutsel",
                          "autocutsel is missing");
  start(0ms);
  if (HasFatalFailure()) return;
  testing::DesktopProcess clipboard = desktop.start({"autocutsel", "-selection", "CLIPBOARD"});
  ASSERT_TRUE(clipboard.isStarted()) << desktop.programsLog();
  // autocutsel takes the user's words over, and settles.
  std::this_thread::sleep_for(1500ms);
  const std::string before = pasted();
  ASSERT_EQ(before, "the user's words\n");
  activateTheEditor();
  clickTheIcon();
  EXPECT_TRUE(eventually([&] { return requestsFor(testing::SlowEditor::kSelected) > 0; }, 20s))
      << "the editor's selection was not asked for" << diagnosis(glossweave);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(pasted(), before) << diagnosis(glossweave);
  clipboard.stop();
}

// SIGTERM at a moment of a capture of a quick editor and of one that takes 400 ms to copy: before its
// copy, while it copies, once it was read. The capture reaches its bounded end and puts the user's
// content back before the program ends, with status 0; the selection is never left on the clipboard.
//
// How long the editor takes to copy, when SIGTERM comes after the click, and how often it comes (a
// second one 50 ms after the first: an impatient user, or a session ending).
struct QuitMoment {
  int copyDelay;
  int moment;
  int signals = 1;
};

class QuitDuringACaptureTest : public SlowEditorInTrayTest,
                               public ::testing::WithParamInterface<QuitMoment> {};

TEST_P(QuitDuringACaptureTest, LeavesTheUsersClipboard) {
  const auto [copyDelay, moment, signals] = GetParam();
  start(std::chrono::milliseconds(copyDelay));
  if (HasFatalFailure()) return;
  clickTheIcon();
  std::this_thread::sleep_for(std::chrono::milliseconds(moment));
  ASSERT_EQ(::kill(glossweave.pid, SIGTERM), 0);
  const auto signalled = std::chrono::steady_clock::now();
  if (signals > 1) {
    std::this_thread::sleep_for(50ms);
    ::kill(glossweave.pid, SIGTERM);
  }
  EXPECT_TRUE(eventually([&] { return read(glossweave.statusFile).ends_with('\n'); }, 15s))
      << "SIGTERM did not end the program" << diagnosis(glossweave);
  EXPECT_EQ(read(glossweave.statusFile), "0\n") << diagnosis(glossweave);
  // Quick: the capture's bounded end and the guard's wait, within its bound.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
  // Past the editor's copy. The user's content is put back by the program, and goes with it where no
  // clipboard manager takes it over (the README says so): never the selection.
  std::this_thread::sleep_for(1s);
  const std::string left = pasted();
  EXPECT_TRUE(left == "the user's words\n" || left == "\n") << left << diagnosis(glossweave);
}

INSTANTIATE_TEST_SUITE_P(Moments, QuitDuringACaptureTest,
                         ::testing::Values(QuitMoment{0, 50}, QuitMoment{0, 150}, QuitMoment{400, 100},
                                           QuitMoment{400, 300}, QuitMoment{400, 600},
                                           QuitMoment{400, 100, 2}, QuitMoment{400, 300, 2}),
                         [](const ::testing::TestParamInfo<QuitMoment>& info) {
                           return "CopyingIn" + std::to_string(info.param.copyDelay) + "msQuitAfter" +
                                  std::to_string(info.param.moment) + "ms" +
                                  (info.param.signals > 1 ? "Twice" : "");
                         });

}  // namespace
}  // namespace glossweave
