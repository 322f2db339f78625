// The real glossweave program on a real X desktop (Xvfb, openbox, the AT-SPI bus, a keyring) with a
// tray host (trayer), the accessible test application holding a selection and a loopback OpenRouter
// service: the tray icon shows with the first-run settings window, a second start ends at once, the user
// switches the interface language a few times with the language page's picker, connects OpenRouter by
// pasting a key (Ctrl+V) into the settings window, a click on the icon reads the selection
// and the popup under the icon streams its translation, the user's clipboard is what it was, Escape
// dismisses, SIGTERM with the popup open again ends the program with status 0, and started again it
// translates with the connection it kept. The user's home folder is named in Latin-1 (byte 0xE9), not
// UTF-8, as older systems name them. Pictures of the steps are saved under <build>/app-pictures.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "app/program_on_x11.h"
#include "localization/l10n.h"
#include "support/fake_openrouter_service.h"
#include "support/required_part.h"
#include "support/test_paths.h"
#include "support/x11_test_desktop.h"

// Last, and without its None: the macro would break GoogleTest's headers.
#include <X11/Xlib.h>
#undef None

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::DesktopProcess;

// Whether every "format=size:digest" entry of `before` is in `after`: the same data, whoever serves
// it now (the owner may offer more formats, such as TARGETS).
bool holdsEveryFormat(const std::string& before, const std::string& after) {
  std::istringstream entries(before);
  for (std::string entry; entries >> entry;)
    if ((" " + after).find(" " + entry + " ") == std::string::npos) return false;
  return !before.empty();
}

class GlossweaveOnX11Test : public testing::ProgramOnX11 {
 protected:
  void SetUp() override {
    ProgramOnX11::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/trayer") &&
                                std::filesystem::exists("/usr/bin/import") &&
                                std::filesystem::exists("/usr/bin/xclip"),
                            "trayer, xclip and imagemagick", "trayer, xclip or imagemagick is missing");
    std::filesystem::create_directories(pictures);
  }

  static std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::pair<int, int> windowSize(const std::string& window) {
    const auto geometry = windowGeometry(window);
    return {geometry[2], geometry[3]};
  }

  // What a failed step leaves to go by: beside what the program and the desktop's programs wrote, the
  // windows it shows and what AT-SPI shows of them.
  std::string diagnosis(const Started& started) {
    std::string text = ProgramOnX11::diagnosis(started) + "\nits windows:";
    for (const std::string& window : visibleWindows(started.pid)) {
      const auto [x, y, width, height] = windowGeometry(window);
      text += "\n  " + window + " " + std::to_string(width) + "x" + std::to_string(height) + "+" +
              std::to_string(x) + "+" + std::to_string(y) + " \"" +
              trimmed(output({"xdotool", "getwindowname", window})) + "\"";
    }
    text += "\nAT-SPI shows of it:";
    for (const testing::AccessibleNode& node : desktop.accessibleNodes(started.pid, 300))
      if (!node.name.empty() || !node.text.empty())
        text += "\n  " + node.role + " \"" + node.name + "\" " + std::to_string(node.width) + "x" +
                std::to_string(node.height) +
                (node.text.empty() ? "" : " text \"" + node.text.substr(0, 80) + "\"");
    return text;
  }

  void picture(const std::string& name) {
    output({"import", "-window", "root", (pictures / (name + ".png")).string()});
  }

  const std::filesystem::path pictures = std::filesystem::path(GLOSSWEAVE_BINARY_DIR) / "app-pictures";
};

TEST_F(GlossweaveOnX11Test, FromAKeyInTheSettingsToAStreamedTranslationAndAnOrderlyEnd) {
  DesktopProcess tray = desktop.start({"trayer", "--edge", "top", "--align", "right", "--SetDockType", "true",
                                       "--widthtype", "request", "--height", "24"});
  ASSERT_TRUE(eventually([&] {
    return !output({"xdotool", "search", "--classname", "trayer"}).empty();
  })) << "trayer did not come up";
  // The tray is there once its selection has an owner; trayer's window comes up before that.
  ASSERT_TRUE(eventually([&] {
    Display* display = XOpenDisplay(desktop.display().c_str());
    if (display == nullptr) return false;
    const bool owned = XGetSelectionOwner(display, XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False)) != 0;
    XCloseDisplay(display);
    return owned;
  })) << "trayer did not take the system tray";

  DesktopProcess source = desktop.startTestApplication("Glossweave source");
  ASSERT_TRUE(source.isStarted()) << desktop.applicationError();
  const std::string text = "Bonjour tout le monde";
  ASSERT_EQ(source.ask("text line " + testing::hexEncoded(text)), "ok");
  ASSERT_EQ(source.ask("focus line"), "ok");
  ASSERT_EQ(source.ask("select line 0 " + std::to_string(text.size())), "ok");

  // The user's OpenRouter account, served on loopback; the program keeps its key in the desktop's keyring.
  testing::FakeOpenRouterService openRouter({.plainHttp = true});
  // A free model, which the settings offer first.
  openRouter.setModelPages({{testing::FakeOpenRouterService::model(
      "vendor/model:free", R"({"prompt": "0", "completion": "0"})")}});
  const std::string translation = "Hello everyone";
  openRouter.setCompletion({.deltas = {"Hello", " every", "one"}});
  const auto keyring = desktop.startKeyring();
  ASSERT_TRUE(keyring) << keyring.error();

  // A home folder whose name is not UTF-8, holding the settings, data and cache folders.
  const std::filesystem::path home = folder.path() / "caf\xe9";
  std::filesystem::create_directories(home);
  const std::vector<std::string> environment = {
      "GLOSSWEAVE_OPENROUTER_ORIGIN=" + openRouter.origin(), "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string()};
  Started first = startGlossweave("first", environment);
  ASSERT_GT(first.pid, 0) << "glossweave did not start" << desktop.programsLog();
  const pid_t program = first.pid;
  // A first run: the tray icon, and the settings window, since no provider is connected. A loaded
  // machine may take a while to start a sanitized Qt program.
  std::string icon, settings;
  const bool bothShown = eventually(
      [&] {
        const auto windows = visibleWindows(program);
        if (windows.size() != 2) return false;
        for (const std::string& window : windows) (windowSize(window).first <= 64 ? icon : settings) = window;
        return !icon.empty() && !settings.empty();
      },
      60s);
  if (!bothShown) picture("1-failed-start");
  ASSERT_TRUE(bothShown) << "no tray icon and first-run settings window" << diagnosis(first);
  picture("1-tray-icon");
  output({"xdotool", "windowactivate", "--sync", settings});
  picture("1-first-run-settings");

  // The user tries the interface languages with the language page's picker, and comes back to English.
  ASSERT_TRUE(click(program, L10n::string("settings.language"), "check box")) << diagnosis(first);
  const auto inLanguage = [](const std::string& code, const char* key) {
    L10n::configure(code, {});
    std::string localized = L10n::string(key);
    L10n::configure("en", {});
    return localized;
  };
  // The combo box is known on the accessibility bus by the entry it shows.
  std::string pickerShows = L10n::string("language.system");
  for (const char* code : {"ko", "ar", "ko", "en"}) {
    std::string nativeName;
    for (const SupportedLanguage& language : L10n::supportedLanguages())
      if (language.id == code) nativeName = language.nativeName;
    ASSERT_TRUE(click(program, pickerShows, "combo box")) << code << diagnosis(first);
    ASSERT_TRUE(click(program, nativeName, "list item")) << code << diagnosis(first);
    const std::string languageTitle = inLanguage(code, "settings.language");
    pickerShows = nativeName;
    const bool relabelled =
        eventually([&] { return accessible(program, languageTitle, "check box").has_value(); });
    picture(std::string("2-language-") + code);
    ASSERT_TRUE(relabelled) << "the window did not follow " << code << diagnosis(first);
    ASSERT_EQ(::kill(program, 0), 0) << "gone after the change to " << code << diagnosis(first);
  }

  // The user connects OpenRouter: the translation page, its OpenRouter tab, the key copied from the
  // service's page and pasted into the key field with Ctrl+V, Connect.
  ASSERT_TRUE(click(program, L10n::string("settings.translation"), "check box")) << diagnosis(first);
  ASSERT_TRUE(click(program, "OpenRouter", "page tab")) << diagnosis(first);
  ASSERT_TRUE(click(program, L10n::string("connection.manual_key"))) << diagnosis(first);
  ASSERT_TRUE(click(program, L10n::string("connection.api_key"))) << diagnosis(first);
  // xclip owns the clipboard with the key until another program takes it.
  DesktopProcess copiedKey =
      desktop.start({"/bin/sh", "-c", "printf %s \"$0\" | xclip -selection clipboard -i",
                     testing::FakeOpenRouterService::kApiKey});
  ASSERT_TRUE(eventually([&] {
    return trimmed(output({"/bin/sh", "-c", "xclip -selection clipboard -o; echo"})) ==
           testing::FakeOpenRouterService::kApiKey;
  })) << "xclip did not take the clipboard";
  output({"xdotool", "key", "ctrl+v"});
  picture("2-key-pasted");
  ASSERT_TRUE(click(program, L10n::string("connection.connect"), "push button")) << diagnosis(first);
  const bool connected =
      eventually([&] { return accessible(program, L10n::string("connection.disconnect")).has_value(); }, 30s);
  picture("2-connected");
  ASSERT_TRUE(connected) << "OpenRouter did not connect" << diagnosis(first);
  // Then chooses the model that translates.
  ASSERT_TRUE(click(program, L10n::string("provider.model_choose"), "combo box")) << diagnosis(first);
  ASSERT_TRUE(click(program, "Model vendor/model:free", "list item")) << diagnosis(first);
  picture("2-model-chosen");

  // The user goes back to the application holding the selection, whose clipboard holds their own data.
  output({"xdotool", "search", "--name", "^Glossweave source$", "windowactivate", "--sync"});
  ASSERT_EQ(source.ask("clipboard-set small"), "ok");
  const auto clipboard = source.ask("clipboard-digest", 10s);
  ASSERT_TRUE(clipboard);

  // A second start of the same user ends at once (the running program shows its settings).
  Started second = startGlossweave("second", environment);
  ASSERT_TRUE(eventually([&] { return read(second.statusFile).ends_with('\n'); }));
  EXPECT_EQ(read(second.statusFile), "0\n");

  // A click on the icon reads the selection; the popup hangs under the icon.
  const auto [x, y, width, height] = windowGeometry(icon);
  ASSERT_GT(width, 0);
  bool translated = false;
  for (int attempt = 0; attempt < 3 && !translated; ++attempt) {
    output({"xdotool", "mousemove", std::to_string(x + width / 2), std::to_string(y + height / 2), "click",
            "1"});
    const bool popupShown = eventually([&] { return visibleWindows(program).size() == 3; });
    ASSERT_TRUE(popupShown) << "no popup" << diagnosis(first);
    // The popup streams the translation of the selected text.
    bool readFailed = false;
    translated = eventually(
                     [&] {
                       for (const testing::AccessibleNode& node : desktop.accessibleNodes(program)) {
                         if (node.text.find(translation) != std::string::npos) return true;
                         if ((node.name == L10n::string("selection.unavailable_title") ||
                              node.name == L10n::string("selection.clipboard_title")) &&
                             node.width > 0)
                           return readFailed = true;
                       }
                       return false;
                     },
                     30s) &&
                 !readFailed;
    if (!readFailed) break;
    // On a loaded machine the application may not answer the copy, or hand over its clipboard, within
    // the time the reader gives it, and the popup says so: the user closes it and clicks again.
    picture("3-read-failed-" + std::to_string(attempt + 1));
    output({"xdotool", "key", "Escape"});
    ASSERT_TRUE(eventually([&] { return visibleWindows(program).size() == 2; })) << diagnosis(first);
    output({"xdotool", "search", "--name", "^Glossweave source$", "windowactivate", "--sync"});
  }
  picture("3-translation");
  ASSERT_TRUE(translated) << "no translation in the popup" << diagnosis(first);
  bool askedForTheSelection = false;
  for (const auto& request : openRouter.requests())
    if (request.path == "/api/v1/chat/completions" && request.body.find(text) != std::string::npos)
      askedForTheSelection = true;
  EXPECT_TRUE(askedForTheSelection) << "the selected text was not what was translated";
  // The user's clipboard is what it was.
  EXPECT_TRUE(eventually([&] {
    return holdsEveryFormat(*clipboard, source.ask("clipboard-digest", 10s).value_or(""));
  })) << *clipboard
      << " became " << source.ask("clipboard-digest", 10s).value_or("");

  // Escape dismisses the popup.
  output({"xdotool", "key", "Escape"});
  EXPECT_TRUE(eventually([&] { return visibleWindows(program).size() == 2; }))
      << "Escape did not dismiss" << diagnosis(first);
  picture("4-dismissed");

  // SIGTERM while the popup is open (a logout): the orderly shut-down, and status 0. A capture still
  // running, or a source whose copy its guard still expects, is waited for a bounded moment (5 s).
  output(
      {"xdotool", "mousemove", std::to_string(x + width / 2), std::to_string(y + height / 2), "click", "1"});
  ASSERT_TRUE(eventually([&] { return visibleWindows(program).size() == 3; }))
      << "no popup" << diagnosis(first);
  picture("5-popup-before-sigterm");
  ::kill(program, SIGTERM);
  ASSERT_TRUE(eventually([&] { return read(first.statusFile).ends_with('\n'); }, 8s))
      << "no end within 8 s of SIGTERM with the popup open" << diagnosis(first);
  EXPECT_EQ(read(first.statusFile), "0\n");
  // The key went to the keyring and the service, nowhere else.
  EXPECT_EQ(read(first.log()).find(testing::FakeOpenRouterService::kApiKey), std::string::npos);

  // Its settings went to the folder under that home.
  EXPECT_TRUE(std::filesystem::exists(home / ".config" / "glossweave" / "defaults.json"));

  // Started again, the program finds its connection: the icon alone, and a click translates.
  Started third = startGlossweave("third", environment);
  ASSERT_GT(third.pid, 0) << "glossweave did not start again" << desktop.programsLog();
  std::string iconAgain;
  ASSERT_TRUE(eventually(
      [&] {
        const auto windows = visibleWindows(third.pid);
        if (windows.size() != 1 || windowSize(windows.front()).first > 64) return false;
        iconAgain = windows.front();
        return true;
      },
      60s))
      << "not the icon alone after the restart" << diagnosis(third);
  const std::size_t asked = openRouter.requests().size();
  output({"xdotool", "search", "--name", "^Glossweave source$", "windowactivate", "--sync"});
  const auto [x2, y2, width2, height2] = windowGeometry(iconAgain);
  bool translatedAgain = false;
  for (int attempt = 0; attempt < 3 && !translatedAgain; ++attempt) {
    output({"xdotool", "mousemove", std::to_string(x2 + width2 / 2), std::to_string(y2 + height2 / 2),
            "click", "1"});
    ASSERT_TRUE(eventually([&] { return visibleWindows(third.pid).size() == 2; }))
        << "no popup after the restart" << diagnosis(third);
    translatedAgain = eventually(
        [&] {
          const auto requests = openRouter.requests();
          for (std::size_t i = asked; i < requests.size(); ++i)
            if (requests[i].path == "/api/v1/chat/completions" &&
                requests[i].body.find(text) != std::string::npos)
              return true;
          return false;
        },
        15s);
    if (translatedAgain) break;
    output({"xdotool", "key", "Escape"});
    ASSERT_TRUE(eventually([&] { return visibleWindows(third.pid).size() == 1; })) << diagnosis(third);
    output({"xdotool", "search", "--name", "^Glossweave source$", "windowactivate", "--sync"});
  }
  EXPECT_TRUE(translatedAgain) << "the selection was not sent after the restart" << diagnosis(third);
  // With the key the keyring kept: the service answers, and the popup shows the translation.
  EXPECT_TRUE(eventually([&] {
    for (const testing::AccessibleNode& node : desktop.accessibleNodes(third.pid))
      if (node.text.find(translation) != std::string::npos) return true;
    return false;
  })) << "no translation in the popup after the restart"
      << diagnosis(third);
  picture("6-translation-after-restart");
  ::kill(third.pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return read(third.statusFile).ends_with('\n'); }, 5s)) << diagnosis(third);
  EXPECT_EQ(read(third.statusFile), "0\n");
  tray.stop();
}

// Settings that cannot be read are set aside, never lost without a word: the real program opens its
// settings window, whose line names the file they were kept in.
// Without a tray the settings window is the program's only door: once the user has closed it, starting
// the program again opens it in the running program, and the second start ends at once.
// The program copied alone to another folder, without its texts beside it: it says what is missing
// and ends with status 1, not by a signal (no core dump).
TEST_F(GlossweaveOnX11Test, AProgramCopiedAloneSaysItsTextsAreMissingAndEndsWithStatusOne) {
  const std::filesystem::path alone = folder.path() / "alone" / "bin";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(program, alone / "glossweave");
  const std::filesystem::path log = folder.path() / "alone.log";
  const std::filesystem::path status = folder.path() / "alone.status";
  auto shell = desktop.start({"/bin/sh", "-c", "\"$0\" 2> \"$1\"; echo $? > \"$2\"",
                              (alone / "glossweave").string(), log.string(), status.string()},
                             {"LANGUAGE=en", "XDG_CONFIG_HOME=" + (folder.path() / "alone-config").string()});
  ASSERT_TRUE(eventually([&] { return read(status).ends_with('\n'); }, 60s)) << read(log);
  EXPECT_EQ(read(status), "1\n") << read(log);
  EXPECT_NE(read(log).find("the localisation bundle is missing"), std::string::npos) << read(log);
}

TEST_F(GlossweaveOnX11Test, WithoutATrayASecondStartOpensTheRunningProgramsSettings) {
  // Alt+F4 closes its window before it ends.
  std::vector<std::string> environment = keysBeforeTheEndEnvironment();
  environment.push_back("GLOSSWEAVE_OPENROUTER_ORIGIN=http://127.0.0.1:9");
  Started first = startGlossweave("no-tray", environment);
  ASSERT_GT(first.pid, 0) << "glossweave did not start" << desktop.programsLog();
  std::vector<std::string> windows;
  ASSERT_TRUE(eventually([&] { return !(windows = visibleWindows(first.pid)).empty(); }, 60s))
      << diagnosis(first);
  output({"xdotool", "windowactivate", "--sync", windows.front(), "key", "--clearmodifiers", "alt+F4"});
  ASSERT_TRUE(eventually([&] { return visibleWindows(first.pid).empty(); })) << diagnosis(first);
  ASSERT_TRUE(isRunning(first));

  Started second = startGlossweave("no-tray-again", {"GLOSSWEAVE_OPENROUTER_ORIGIN=http://127.0.0.1:9"});
  ASSERT_TRUE(eventually([&] { return read(second.statusFile).ends_with('\n'); }));
  EXPECT_EQ(read(second.statusFile), "0\n");
  EXPECT_TRUE(eventually([&] { return !visibleWindows(first.pid).empty(); })) << diagnosis(first);
  picture("second-start-settings");

  // A panel with a tray comes after the program: the icon shows there, and the line goes.
  const std::string noTray = L10n::string("status.tray_unavailable");
  const auto says = [&] {
    for (const testing::AccessibleNode& node : desktop.accessibleNodes(first.pid))
      if (node.width > 0 && (node.name == noTray || node.text == noTray)) return true;
    return false;
  };
  EXPECT_TRUE(eventually(says, 10s)) << "the window did not say that there is no tray" << diagnosis(first);
  DesktopProcess tray = desktop.start({"trayer", "--edge", "top", "--align", "right", "--SetDockType", "true",
                                       "--widthtype", "request", "--height", "24"});
  EXPECT_TRUE(eventually([&] { return !says(); }, 20s))
      << "the line stayed with a tray there" << diagnosis(first);

  ::kill(first.pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return read(first.statusFile).ends_with('\n'); }, 30s)) << diagnosis(first);
  EXPECT_EQ(read(first.statusFile), "0\n");
}

TEST_F(GlossweaveOnX11Test, SettingsThatCouldNotBeReadAreKeptAndTheWindowSaysWhere) {
  const std::filesystem::path file = desktop.configHome() / "glossweave" / "defaults.json";
  const std::filesystem::path kept = file.string() + ".unreadable";
  const std::string broken = R"({"Glossweave.interfaceLanguage": "ko", "settings.selectedP)";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << broken;

  Started started = startGlossweave("unreadable", {"GLOSSWEAVE_OPENROUTER_ORIGIN=http://127.0.0.1:9"});
  ASSERT_GT(started.pid, 0) << "glossweave did not start" << desktop.programsLog();
  const pid_t program = started.pid;
  // The line's first words, then the kept file's path.
  const std::string opening = L10n::string("settings.defaults_unreadable").substr(0, 30);
  const auto tells = [&](const std::string& line) {
    const auto start = line.find(opening);
    return start != std::string::npos && line.find(kept.string(), start) != std::string::npos;
  };
  const bool told = eventually(
      [&] {
        for (const testing::AccessibleNode& node : desktop.accessibleNodes(program))
          if (tells(node.name) || tells(node.text)) return node.width > 0 && node.height > 0;
        return false;
      },
      60s);
  picture("defaults-unreadable");
  ASSERT_TRUE(told) << "no line naming " << kept << diagnosis(started);
  EXPECT_EQ(read(kept), broken);

  ::kill(program, SIGTERM);
  ASSERT_TRUE(eventually([&] { return read(started.statusFile).ends_with('\n'); }, 30s))
      << diagnosis(started);
  EXPECT_EQ(read(started.statusFile), "0\n");
  EXPECT_EQ(read(kept), broken) << "the kept file was touched";
}

}  // namespace
}  // namespace glossweave
