// The real glossweave program on a real X desktop (Xvfb, openbox, the AT-SPI bus, a keyring) with a
// tray host (trayer), the accessible test application holding a selection and a loopback OpenRouter
// service: the tray icon shows with the first-run settings window, a second start ends at once, the user
// switches the interface language a few times with the language page's picker, connects OpenRouter by
// pasting a key (Ctrl+V) into the settings window, a click on the icon reads the selection
// and the popup under the icon streams its translation, the user's clipboard is what it was, Escape
// dismisses, SIGTERM with the popup open again ends the program with status 0. Pictures of the steps are
// saved under <build>/app-pictures.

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

#include "localization/l10n.h"
#include "support/fake_openrouter_service.h"
#include "support/test_paths.h"
#include "support/x11_test_desktop.h"

// Last, and without its None: the macro would break GoogleTest's headers.
#include <X11/Xlib.h>
#undef None

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::DesktopProcess;
using testing::X11TestDesktop;

// Whether every "format=size:digest" entry of `before` is in `after`: the same data, whoever serves
// it now (the owner may offer more formats, such as TARGETS).
bool holdsEveryFormat(const std::string& before, const std::string& after) {
  std::istringstream entries(before);
  for (std::string entry; entries >> entry;)
    if ((" " + after).find(" " + entry + " ") == std::string::npos) return false;
  return !before.empty();
}

class GlossweaveOnX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop.isRunning()) {
      if (std::getenv("CI")) FAIL() << desktop.error();
      GTEST_SKIP() << desktop.error();
    }
    if (!std::filesystem::exists("/usr/bin/trayer") || !std::filesystem::exists("/usr/bin/xdotool") ||
        !std::filesystem::exists("/usr/bin/import") || !std::filesystem::exists("/usr/bin/xclip")) {
      if (std::getenv("CI")) FAIL() << "install the Debian packages trayer, xdotool, xclip and imagemagick";
      GTEST_SKIP() << "trayer, xdotool, xclip or imagemagick is missing";
    }
    std::filesystem::create_directories(pictures);
  }

  // Runs a program on the desktop and returns its standard output (empty after the deadline).
  std::string output(const std::vector<std::string>& arguments) {
    DesktopProcess process = desktop.start(arguments);
    std::string text;
    while (auto line = process.readLine(5s)) text += *line + "\n";
    process.waitForExit(5s);
    return text;
  }

  // Polls `done` until it holds or the deadline passes.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  static std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream stream(file);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
  }

  // Starts glossweave through a shell that notes its process id and, at its end, its exit status.
  struct Started {
    DesktopProcess shell;
    std::filesystem::path pidFile;
    std::filesystem::path statusFile;
  };
  Started startGlossweave(const std::string& name, const std::string& openRouterOrigin) {
    Started started;
    started.pidFile = folder.path() / (name + ".pid");
    started.statusFile = folder.path() / (name + ".status");
    const std::string script = "\"$0\" 2> \"$1.log\" & echo $! > \"$1\"; wait $!; echo $? > \"$2\"";
    started.shell = desktop.start(
        {"/bin/sh", "-c", script, program.string(), started.pidFile.string(), started.statusFile.string()},
        {"GLOSSWEAVE_OPENROUTER_ORIGIN=" + openRouterOrigin, "LANGUAGE=en"});
    return started;
  }

  std::vector<std::string> visibleWindows(const std::string& pid) {
    std::vector<std::string> windows;
    std::istringstream lines(output({"xdotool", "search", "--onlyvisible", "--pid", pid}));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) windows.push_back(line);
    return windows;
  }

  // X, Y, width and height of a window.
  std::array<int, 4> windowGeometry(const std::string& window) {
    std::array<int, 4> geometry{};
    std::istringstream fields(output({"xdotool", "getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(fields, line);) {
      if (line.starts_with("X=")) geometry[0] = std::atoi(line.c_str() + 2);
      if (line.starts_with("Y=")) geometry[1] = std::atoi(line.c_str() + 2);
      if (line.starts_with("WIDTH=")) geometry[2] = std::atoi(line.c_str() + 6);
      if (line.starts_with("HEIGHT=")) geometry[3] = std::atoi(line.c_str() + 7);
    }
    return geometry;
  }
  std::pair<int, int> windowSize(const std::string& window) {
    const auto geometry = windowGeometry(window);
    return {geometry[2], geometry[3]};
  }

  // What a failed step leaves to go by: whether the program still runs, what it and the desktop's
  // programs wrote, and the windows it shows.
  std::string diagnosis(const Started& started, const std::string& pid) {
    std::string text = "\nglossweave (" + pid + ") is ";
    text += ::kill(std::stoi(pid), 0) == 0 ? "running" : "gone";
    if (std::filesystem::exists(started.statusFile)) text += ", status " + read(started.statusFile);
    text += "\nits windows:";
    for (const std::string& window : visibleWindows(pid)) {
      const auto [x, y, width, height] = windowGeometry(window);
      text += "\n  " + window + " " + std::to_string(width) + "x" + std::to_string(height) + "+" +
              std::to_string(x) + "+" + std::to_string(y) + " \"" +
              trimmed(output({"xdotool", "getwindowname", window})) + "\"";
    }
    text += "\nAT-SPI shows of it:";
    for (const testing::AccessibleNode& node : desktop.accessibleNodes(std::stoi(pid), 300))
      if (!node.name.empty() || !node.text.empty())
        text += "\n  " + node.role + " \"" + node.name + "\" " + std::to_string(node.width) + "x" +
                std::to_string(node.height) +
                (node.text.empty() ? "" : " text \"" + node.text.substr(0, 80) + "\"");
    text += "\nit wrote:\n" + read(started.pidFile.string() + ".log");
    text += "\nthe desktop's programs wrote:\n" + desktop.programsLog();
    return text;
  }

  // The first object of the program's windows that AT-SPI shows under `name`, with a place on screen.
  // With `role`, only an object of that role (as AT-SPI names it: "push button", "page tab", ...).
  std::optional<testing::AccessibleNode> accessible(pid_t pid, const std::string& name,
                                                    const std::string& role = {}) {
    for (testing::AccessibleNode& node : desktop.accessibleNodes(pid))
      if (node.name == name && (role.empty() || node.role == role) && node.width > 0 && node.height > 0)
        return std::move(node);
    return std::nullopt;
  }

  // Clicks the middle of the object named `name`, as the user does, once it is shown and stays where
  // it is (a section that opens moves what lies below it for a moment).
  bool click(pid_t pid, const std::string& name, const std::string& role = {}) {
    std::optional<testing::AccessibleNode> node;
    std::optional<testing::AccessibleNode> before;
    const auto place = [](const std::optional<testing::AccessibleNode>& found) {
      return found ? std::array{found->x, found->y, found->width, found->height} : std::array{0, 0, 0, 0};
    };
    if (!eventually([&] {
          before = std::exchange(node, accessible(pid, name, role));
          return node.has_value() && before.has_value() && place(node) == place(before);
        }))
      return false;
    output({"xdotool", "mousemove", std::to_string(node->x + node->width / 2),
            std::to_string(node->y + node->height / 2), "click", "1"});
    return true;
  }

  // Whether a text the program's windows show contains `text`.
  bool showsText(pid_t pid, const std::string& text) {
    for (const testing::AccessibleNode& node : desktop.accessibleNodes(pid))
      if (node.text.find(text) != std::string::npos) return true;
    return false;
  }

  void picture(const std::string& name) {
    output({"import", "-window", "root", (pictures / (name + ".png")).string()});
  }

  X11TestDesktop desktop;
  testing::TemporaryDirectory folder;
  const std::filesystem::path program = std::filesystem::path(GLOSSWEAVE_BINARY_DIR) / "bin" / "glossweave";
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

  Started first = startGlossweave("first", openRouter.origin());
  // The shell creates the file before it writes the number: wait for the whole line.
  std::string pid;
  ASSERT_TRUE(eventually([&] {
    const std::string line = read(first.pidFile);
    if (!line.ends_with('\n')) return false;
    pid = line.substr(0, line.size() - 1);
    return true;
  }));
  // A first run: the tray icon, and the settings window, since no provider is connected. A loaded
  // machine may take a while to start a sanitized Qt program.
  std::string icon, settings;
  const bool bothShown = eventually(
      [&] {
        const auto windows = visibleWindows(pid);
        if (windows.size() != 2) return false;
        for (const std::string& window : windows) (windowSize(window).first <= 64 ? icon : settings) = window;
        return !icon.empty() && !settings.empty();
      },
      60s);
  if (!bothShown) picture("1-failed-start");
  ASSERT_TRUE(bothShown) << "no tray icon and first-run settings window" << diagnosis(first, pid);
  picture("1-tray-icon");
  output({"xdotool", "windowactivate", "--sync", settings});
  picture("1-first-run-settings");

  const pid_t program = std::stoi(pid);
  // The user tries the interface languages with the language page's picker, and comes back to English.
  ASSERT_TRUE(click(program, L10n::string("settings.language"), "check box")) << diagnosis(first, pid);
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
    ASSERT_TRUE(click(program, pickerShows, "combo box")) << code << diagnosis(first, pid);
    ASSERT_TRUE(click(program, nativeName, "list item")) << code << diagnosis(first, pid);
    const std::string languageTitle = inLanguage(code, "settings.language");
    pickerShows = nativeName;
    const bool relabelled =
        eventually([&] { return accessible(program, languageTitle, "check box").has_value(); });
    picture(std::string("2-language-") + code);
    ASSERT_TRUE(relabelled) << "the window did not follow " << code << diagnosis(first, pid);
    ASSERT_EQ(::kill(program, 0), 0) << "gone after the change to " << code << diagnosis(first, pid);
  }

  // The user connects OpenRouter: the translation page, its OpenRouter tab, the key copied from the
  // service's page and pasted into the key field with Ctrl+V, Connect.
  ASSERT_TRUE(click(program, L10n::string("settings.translation"), "check box")) << diagnosis(first, pid);
  ASSERT_TRUE(click(program, "OpenRouter", "page tab")) << diagnosis(first, pid);
  ASSERT_TRUE(click(program, L10n::string("connection.manual_key"))) << diagnosis(first, pid);
  ASSERT_TRUE(click(program, L10n::string("connection.api_key"))) << diagnosis(first, pid);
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
  ASSERT_TRUE(click(program, L10n::string("connection.connect"), "push button")) << diagnosis(first, pid);
  const bool connected =
      eventually([&] { return accessible(program, L10n::string("connection.disconnect")).has_value(); }, 30s);
  picture("2-connected");
  ASSERT_TRUE(connected) << "OpenRouter did not connect" << diagnosis(first, pid);
  // Then chooses the model that translates.
  ASSERT_TRUE(click(program, L10n::string("provider.model_choose"), "combo box")) << diagnosis(first, pid);
  ASSERT_TRUE(click(program, "Model vendor/model:free", "list item")) << diagnosis(first, pid);
  picture("2-model-chosen");

  // The user goes back to the application holding the selection, whose clipboard holds their own data.
  output({"xdotool", "search", "--name", "^Glossweave source$", "windowactivate", "--sync"});
  ASSERT_EQ(source.ask("clipboard-set small"), "ok");
  const auto clipboard = source.ask("clipboard-digest", 10s);
  ASSERT_TRUE(clipboard);

  // A second start of the same user ends at once, quietly.
  Started second = startGlossweave("second", openRouter.origin());
  ASSERT_TRUE(eventually([&] { return read(second.statusFile).ends_with('\n'); }));
  EXPECT_EQ(read(second.statusFile), "0\n");

  // A click on the icon reads the selection; the popup hangs under the icon.
  const auto [x, y, width, height] = windowGeometry(icon);
  ASSERT_GT(width, 0);
  bool translated = false;
  for (int attempt = 0; attempt < 3 && !translated; ++attempt) {
    output({"xdotool", "mousemove", std::to_string(x + width / 2), std::to_string(y + height / 2), "click",
            "1"});
    const bool popupShown = eventually([&] { return visibleWindows(pid).size() == 3; });
    ASSERT_TRUE(popupShown) << "no popup" << diagnosis(first, pid);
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
    ASSERT_TRUE(eventually([&] { return visibleWindows(pid).size() == 2; })) << diagnosis(first, pid);
    output({"xdotool", "search", "--name", "^Glossweave source$", "windowactivate", "--sync"});
  }
  picture("3-translation");
  ASSERT_TRUE(translated) << "no translation in the popup" << diagnosis(first, pid);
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
  EXPECT_TRUE(eventually([&] { return visibleWindows(pid).size() == 2; }))
      << "Escape did not dismiss" << diagnosis(first, pid);
  picture("4-dismissed");

  // SIGTERM while the popup is open (a logout): the orderly shut-down, at once, and status 0.
  output(
      {"xdotool", "mousemove", std::to_string(x + width / 2), std::to_string(y + height / 2), "click", "1"});
  ASSERT_TRUE(eventually([&] { return visibleWindows(pid).size() == 3; }))
      << "no popup" << diagnosis(first, pid);
  picture("5-popup-before-sigterm");
  ::kill(std::stoi(pid), SIGTERM);
  ASSERT_TRUE(eventually([&] { return read(first.statusFile).ends_with('\n'); }, 5s))
      << "no end within 5 s of SIGTERM with the popup open" << diagnosis(first, pid);
  EXPECT_EQ(read(first.statusFile), "0\n");
  // The key went to the keyring and the service, nowhere else.
  EXPECT_EQ(read(first.pidFile.string() + ".log").find(testing::FakeOpenRouterService::kApiKey),
            std::string::npos);
  tray.stop();
}

// Settings that cannot be read are set aside, never lost without a word: the real program opens its
// settings window, whose line names the file they were kept in.
TEST_F(GlossweaveOnX11Test, SettingsThatCouldNotBeReadAreKeptAndTheWindowSaysWhere) {
  const std::filesystem::path file = desktop.configHome() / "glossweave" / "defaults.json";
  const std::filesystem::path kept = file.string() + ".unreadable";
  const std::string broken = R"({"Glossweave.interfaceLanguage": "ko", "settings.selectedP)";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << broken;

  Started started = startGlossweave("unreadable", "http://127.0.0.1:9");
  std::string pid;
  ASSERT_TRUE(eventually([&] {
    const std::string line = read(started.pidFile);
    if (!line.ends_with('\n')) return false;
    pid = line.substr(0, line.size() - 1);
    return true;
  }));
  const pid_t program = std::stoi(pid);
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
  ASSERT_TRUE(told) << "no line naming " << kept << diagnosis(started, pid);
  EXPECT_EQ(read(kept), broken);

  ::kill(program, SIGTERM);
  ASSERT_TRUE(eventually([&] { return read(started.statusFile).ends_with('\n'); }, 30s))
      << diagnosis(started, pid);
  EXPECT_EQ(read(started.statusFile), "0\n");
  EXPECT_EQ(read(kept), broken) << "the kept file was touched";
}

}  // namespace
}  // namespace glossweave
