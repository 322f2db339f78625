#pragma once

// The real program as a user meets it on a desktop with a panel: trayer keeping its strip along the
// top, the keyring, and glossweave connected through its settings window to the OpenRouter fake with a
// free model chosen. Tests that then drive mousepad and the tray icon derive from it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/program_on_x11.h"
#include "localization/l10n.h"
#include "support/fake_openrouter_service.h"
#include "support/required_part.h"

// Last, and without its None: the macro would break GoogleTest's headers.
#include <X11/Xlib.h>
#undef None

namespace glossweave::testing {

class TrayProgramOnX11 : public ProgramOnX11 {
 protected:
  void SetUp() override {
    ProgramOnX11::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    GLOSSWEAVE_REQUIRE_PART(
        std::filesystem::exists("/usr/bin/trayer") && std::filesystem::exists("/usr/bin/mousepad"),
        "trayer and mousepad", "trayer or mousepad is missing");
  }

  void TearDown() override {
    if (glossweave.pid > 0 && isRunning(glossweave)) ::kill(glossweave.pid, SIGTERM);
    mousepad.stop();
    userClipboard.stop();
    tray.stop();
  }

  // trayer, the keyring, the OpenRouter fake, and glossweave (started as `name`) connected to it with
  // a free model; the settings window is left open.
  // A panel along the top that keeps its strip free of windows, as a desktop's panel does: the tray
  // icon then lies in the strip that counts as the menu bar, where a click hands the selection over.
  void startTray() {
    tray = desktop.start({"trayer", "--edge", "top", "--align", "right", "--SetDockType", "true",
                          "--SetPartialStrut", "true", "--widthtype", "request", "--height", "24"});
    ASSERT_TRUE(eventually([&] {
      Display* display = XOpenDisplay(desktop.display().c_str());
      if (display == nullptr) return false;
      const bool owned = XGetSelectionOwner(display, XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False)) != 0;
      XCloseDisplay(display);
      return owned;
    })) << "trayer did not take the system tray";
  }

  // The program's tray icon window once it shows, or nothing by `timeout`.
  std::string trayIconOf(pid_t pid, std::chrono::milliseconds timeout) {
    std::string found;
    eventually(
        [&] {
          for (const std::string& window : visibleWindows(pid))
            if (windowGeometry(window)[2] <= 64) found = window;
          return !found.empty();
        },
        timeout);
    return found;
  }

  void startConnectedProgram(const std::string& name) {
    using namespace std::chrono_literals;
    startTray();
    if (HasFatalFailure()) return;
    openRouter.setModelPages(
        {{FakeOpenRouterService::model("vendor/model:free", R"({"prompt": "0", "completion": "0"})")}});
    const auto keyring = desktop.startKeyring();
    ASSERT_TRUE(keyring) << keyring.error();

    std::vector<std::string> environment = sessionEnvironment;
    environment.push_back("GLOSSWEAVE_OPENROUTER_ORIGIN=" + openRouter.origin());
    glossweave = startGlossweave(name, environment);
    ASSERT_GT(glossweave.pid, 0);
    const pid_t pid = glossweave.pid;
    ASSERT_TRUE(eventually(
        [&] {
          for (const std::string& window : visibleWindows(pid))
            if (windowGeometry(window)[2] <= 64) icon = window;
          return !icon.empty() && visibleWindows(pid).size() == 2;
        },
        60s))
        << "no tray icon and first-run settings window" << diagnosis(glossweave);
    ASSERT_TRUE(click(pid, L10n::string("settings.translation"), "check box")) << diagnosis(glossweave);
    ASSERT_TRUE(click(pid, "OpenRouter", "page tab")) << diagnosis(glossweave);
    ASSERT_TRUE(click(pid, L10n::string("connection.manual_key"))) << diagnosis(glossweave);
    ASSERT_TRUE(click(pid, L10n::string("connection.api_key"))) << diagnosis(glossweave);
    output({"xdotool", "type", "--delay", "5", FakeOpenRouterService::kApiKey});
    ASSERT_TRUE(click(pid, L10n::string("connection.connect"), "push button")) << diagnosis(glossweave);
    ASSERT_TRUE(
        eventually([&] { return accessible(pid, L10n::string("connection.disconnect")).has_value(); }, 30s))
        << "OpenRouter did not connect" << diagnosis(glossweave);
    ASSERT_TRUE(click(pid, L10n::string("provider.model_choose"), "combo box")) << diagnosis(glossweave);
    ASSERT_TRUE(click(pid, "Model vendor/model:free", "list item")) << diagnosis(glossweave);
    baseWindows = visibleWindows(pid).size();
  }

  // The pointer to the middle of the tray icon `window` (the program's `icon` when empty), and `clicks`
  // presses of `button` there, 80 ms apart.
  void clickTheIcon(int button = 1, int clicks = 1, const std::string& window = {}) {
    const auto [x, y, width, height] = windowGeometry(window.empty() ? icon : window);
    output({"xdotool", "mousemove", std::to_string(x + width / 2), std::to_string(y + height / 2), "click",
            "--repeat", std::to_string(clicks), "--delay", "80", std::to_string(button)});
  }

  // The connected program answering "Hello everyone", and the user's words on the clipboard, held by
  // xclip (`userClipboard`), which stays alive only while it owns the clipboard.
  void startConnectedProgramBesideTheUsersWords(const std::string& name) {
    startConnectedProgram(name);
    if (::testing::Test::HasFatalFailure()) return;
    openRouter.setCompletion({.deltas = {"Hello", " everyone"}});
    std::ofstream(folder.path() / "user") << "the user's words";
    userClipboard = desktop.start(
        {"xclip", "-quiet", "-selection", "clipboard", "-i", (folder.path() / "user").string()});
    ASSERT_TRUE(eventually([&] { return pasted() == "the user's words\n"; })) << desktop.programsLog();
  }

  // What another program pastes from the clipboard now (the last line of a paste has no line end of
  // its own).
  std::string pasted() { return output({"/bin/sh", "-c", "xclip -o -selection clipboard; echo"}); }

  // The translation requests whose body holds `text`.
  std::size_t requestsFor(const std::string& text) {
    std::size_t count = 0;
    for (const auto& request : openRouter.requests())
      if (request.path == "/api/v1/chat/completions" && request.body.find(text) != std::string::npos) ++count;
    return count;
  }

  // Whether the program's process has loaded a shared object whose name holds `name`.
  bool hasLoaded(const std::string& name) const {
    std::ifstream maps("/proc/" + std::to_string(glossweave.pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.find(name) != std::string::npos) return true;
    return false;
  }

  // Added to the program's environment (the session's desktop name, say).
  std::vector<std::string> sessionEnvironment;
  FakeOpenRouterService openRouter{{.plainHttp = true}};
  DesktopProcess tray;
  DesktopProcess mousepad;
  DesktopProcess userClipboard;
  Started glossweave;
  // The tray icon's window, and how many windows the program shows with the settings window open.
  std::string icon;
  std::size_t baseWindows = 0;
};

}  // namespace glossweave::testing
