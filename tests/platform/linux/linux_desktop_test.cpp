// The Linux desktop layer on a real X server, window manager and AT-SPI bus, with a small Qt
// application of our own as the other side.

#include "platform/linux/linux_desktop.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/manual_executor.h"
#include "platform/linux/desktop_suite.h"
#include "platform/linux/editor_questions.h"
#include "platform/linux/linux_desktop_preferences.h"
#include "support/process_descriptors.h"
#include "support/required_part.h"
#include "support/x11_test_desktop.h"

// Last, and without its None: the macro would break GoogleTest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef None

namespace glossweave {
namespace {

using namespace std::chrono_literals;
using testing::DesktopProcess;
using testing::X11TestDesktop;

constexpr std::int64_t kMarker = 0x474C5357'4541;

class LinuxDesktopTest : public testing::DesktopSuite<ManualExecutor> {
 protected:
  void SetUp() override {
    DesktopSuite::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Every test starts with the test application in front.
    if (desktop_->activeWindowProcess() != application_->pid()) {
      auto running = platform().workspace.runningApplication(application_->pid());
      ASSERT_TRUE(platform().workspace.activate(running));
      ASSERT_TRUE(testing::waitUntil([] { return desktop_->activeWindowProcess() == application_->pid(); }));
    }
  }

  static void ask(const std::string& command) {
    auto answer = application_->ask(command);
    ASSERT_TRUE(answer.has_value()) << command;
    ASSERT_EQ(*answer, "ok") << command;
  }

  // The application's focused element, once its role is `role`.
  static AXElement focusedElement(const std::string& role) {
    Accessibility& accessibility = platform().accessibility;
    AXElement application = accessibility.applicationElement(application_->pid());
    AXElement found;
    testing::waitUntil([&] {
      auto focused = accessibility.copyAttribute(application, AXAttribute::focusedUIElement);
      if (!focused || !focused->get<AXElement>()) return false;
      auto roleValue = accessibility.copyAttribute(*focused->get<AXElement>(), AXAttribute::role);
      if (!roleValue || !roleValue->get<std::string>() || *roleValue->get<std::string>() != role)
        return false;
      found = *focused->get<AXElement>();
      return true;
    });
    return found;
  }
};

TEST_F(LinuxDesktopTest, TrustAndKeystrokePermissionComeFromTheSession) {
  EXPECT_TRUE(platform().accessibility.isProcessTrusted());
  EXPECT_TRUE(platform().events.preflightPostEventAccess());
  EXPECT_TRUE(platform().events.canCreateKeyboardEvents());
  EXPECT_FALSE(platform().events.isSecureEventInputEnabled());
  auto screens = platform().screens.screens();
  ASSERT_EQ(screens.size(), 1U);
  EXPECT_EQ(screens[0].frame.width, 1280);
  EXPECT_EQ(screens[0].frame.height, 800);
}

// The session's accessibility switch is asked at the start of nearly every capture, on the main
// thread: over a connection kept for it, not one made anew for each question (several round trips
// with the bus daemon). The daemon numbers its connections in order, so the names of two
// connections of the test's own tell how many were made between them.
TEST_F(LinuxDesktopTest, AccessibilitySwitchIsAskedOverAKeptConnection) {
  auto connectionNumber = [] {
    GDBusConnection* bus = linux_desktop::openSessionBus();
    if (bus == nullptr) return -1L;
    const std::string name = g_dbus_connection_get_unique_name(bus);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return std::stol(name.substr(name.find('.') + 1));
  };
  const long before = connectionNumber();
  ASSERT_GE(before, 0);
  constexpr int questions = 3;
  for (int i = 0; i < questions; ++i) {
    // Past the time a yes is kept, so that each call asks the bus.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(platform().accessibility.isProcessTrusted());
  }
  const long after = connectionNumber();
  // Another program of the desktop may connect meanwhile; one connection per question may not.
  EXPECT_LE(after - before - 1, 1) << "connections made for " << questions << " questions";
}

// Once the switch has answered, a caller gets its last answer without waiting for the bus: a launcher
// that stops answering (here: stopped) must not hold the capture's checks on the interface thread for
// the bus time-out each time, nor turn accessibility off for them. The answer is asked again behind
// the caller.
TEST_F(LinuxDesktopTest, AnAnsweredSwitchIsUsedWhileTheLauncherDoesNotAnswer) {
  ASSERT_TRUE(platform().accessibility.isProcessTrusted());
  GDBusConnection* bus = linux_desktop::openSessionBus();
  ASSERT_NE(bus, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", "org.a11y.Bus"), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  ASSERT_NE(reply, nullptr);
  guint32 launcher = 0;
  g_variant_get(reply, "(u)", &launcher);
  g_variant_unref(reply);
  ASSERT_GT(launcher, 0U);

  testing::ResumedAtEnd resume{static_cast<pid_t>(launcher)};
  ASSERT_EQ(::kill(static_cast<pid_t>(launcher), SIGSTOP), 0);
  for (int i = 0; i < 3; ++i) {
    // Past the time an answer is used before it is asked again.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(platform().accessibility.isProcessTrusted()) << "question " << i;
  }
}

TEST_F(LinuxDesktopTest, FocusSelectedRangesAndKindsThroughAtspi) {
  Accessibility& accessibility = platform().accessibility;
  const std::string text = "Grüße, Welt ✓";
  ask("text line " + testing::hexEncoded(text));
  ask("focus line");
  ask("select line 0 5");

  AXElement line = focusedElement("AXTextField");
  ASSERT_TRUE(line);
  EXPECT_EQ(accessibility.processIdentifier(line).value_or(0), app().pid());
  auto range = accessibility.copyAttribute(line, AXAttribute::selectedTextRange);
  ASSERT_TRUE(range && range->get<AXRange>());
  EXPECT_EQ(*range->get<AXRange>(), (AXRange{0, 5}));
  auto selected = accessibility.copyAttribute(line, AXAttribute::selectedText);
  ASSERT_TRUE(selected && selected->get<std::string>());
  EXPECT_EQ(*selected->get<std::string>(), "Grüße");
  EXPECT_EQ(accessibility.isAttributeSettable(line, AXAttribute::value).value_or(false), true);
  EXPECT_FALSE(accessibility.copyAttribute(line, AXAttribute::subrole).has_value());

  // The window holding it, and the same element reached twice.
  auto window = accessibility.copyAttribute(line, AXAttribute::window);
  ASSERT_TRUE(window && window->get<AXElement>());
  auto windowRole = accessibility.copyAttribute(*window->get<AXElement>(), AXAttribute::role);
  EXPECT_EQ(windowRole->get<std::string>() ? *windowRole->get<std::string>() : "", "AXWindow");
  AXElement application = accessibility.applicationElement(app().pid());
  auto focusedWindow = accessibility.copyAttribute(application, AXAttribute::focusedWindow);
  ASSERT_TRUE(focusedWindow && focusedWindow->get<AXElement>());
  EXPECT_TRUE(accessibility.sameElement(*focusedWindow->get<AXElement>(), *window->get<AXElement>()));
  auto again = accessibility.copyAttribute(application, AXAttribute::focusedUIElement);
  ASSERT_TRUE(again && again->get<AXElement>());
  EXPECT_TRUE(accessibility.sameElement(*again->get<AXElement>(), line));

  // A selection made through accessibility reaches the application.
  EXPECT_EQ(accessibility.setAttribute(line, AXAttribute::selectedTextRange, AXValue(AXRange{7, 4})),
            AXError::success);
  EXPECT_EQ(app().ask("selection line"), testing::hexEncoded("Welt"));

  // The text area: multi-line; no selection is an empty range at the insertion point.
  ask("text area " + testing::hexEncoded("one\ntwo"));
  ask("focus area");
  ask("select area 2 0");
  AXElement area = focusedElement("AXTextArea");
  ASSERT_TRUE(area);
  auto ranges = accessibility.copyAttribute(area, AXAttribute::selectedTextRanges);
  ASSERT_TRUE(ranges && ranges->get<AXArray>());
  ASSERT_EQ(ranges->get<AXArray>()->size(), 1U);
  EXPECT_EQ(*ranges->get<AXArray>()->front().get<AXRange>(), (AXRange{2, 0}));

  // A read-only field: neither its value nor its selected text may be written.
  ask("focus readonly");
  AXElement readOnly = focusedElement("AXTextField");
  ASSERT_TRUE(readOnly);
  EXPECT_FALSE(accessibility.sameElement(readOnly, line));
  EXPECT_EQ(accessibility.isAttributeSettable(readOnly, AXAttribute::value).value_or(true), false);
  EXPECT_EQ(accessibility.isAttributeSettable(readOnly, AXAttribute::selectedText).value_or(true), false);
}

TEST_F(LinuxDesktopTest, PasswordFieldIsTheSecureOneAndItsTextIsNeverRead) {
  Accessibility& accessibility = platform().accessibility;
  ask("text password " + testing::hexEncoded("hunter2"));
  ask("focus password");
  ask("select password 0 7");
  AXElement password;
  ASSERT_TRUE(testing::waitUntil([&] {
    password = focusedElement("AXTextField");
    if (!password) return false;
    auto subrole = accessibility.copyAttribute(password, AXAttribute::subrole);
    return subrole && subrole->get<std::string>() && *subrole->get<std::string>() == "AXSecureTextField";
  }));
  EXPECT_FALSE(accessibility.copyAttribute(password, AXAttribute::selectedText).has_value());
  EXPECT_FALSE(accessibility.copyAttribute(password, AXAttribute::value).has_value());
}

TEST_F(LinuxDesktopTest, ObserversDeliverFocusAndSelectionOnTheirExecutor) {
  Accessibility& accessibility = platform().accessibility;
  ask("focus line");
  AXElement line = focusedElement("AXTextField");
  ASSERT_TRUE(line);

  std::vector<std::pair<AXElement, std::string>> received;
  auto observer =
      accessibility.createObserver(app().pid(), [&](const AXElement& element, const std::string& name) {
        EXPECT_TRUE(main().isCurrent());
        received.emplace_back(element, name);
      });
  ASSERT_TRUE(observer.has_value());
  AXElement application = accessibility.applicationElement(app().pid());
  ASSERT_EQ(accessibility.addNotification(*observer, application, "AXFocusedUIElementChanged"),
            AXError::success);
  ASSERT_EQ(accessibility.addNotification(*observer, line, "AXSelectedTextChanged"), AXError::success);
  accessibility.schedule(*observer, main().ref());

  ask("text line " + testing::hexEncoded("observed text"));
  ask("select line 0 8");
  auto has = [&](const std::string& name, const std::function<bool(const AXElement&)>& check) {
    for (auto& [element, notification] : received)
      if (notification == name && check(element)) return true;
    return false;
  };
  EXPECT_TRUE(main().runUntil(
      [&] {
        return has("AXSelectedTextChanged",
                   [&](const AXElement& e) { return accessibility.sameElement(e, line); });
      },
      5s));

  ask("focus area");
  EXPECT_TRUE(main().runUntil(
      [&] {
        return has("AXFocusedUIElementChanged", [&](const AXElement& e) {
          auto role = accessibility.copyAttribute(e, AXAttribute::role);
          return role && role->get<std::string>() && *role->get<std::string>() == "AXTextArea";
        });
      },
      5s));

  // Nothing arrives once it is unscheduled.
  accessibility.unschedule(*observer);
  received.clear();
  ask("focus line");
  ask("select line 1 3");
  std::this_thread::sleep_for(200ms);
  main().runUntilIdle();
  EXPECT_TRUE(received.empty());
}

TEST_F(LinuxDesktopTest, CopyMenuItemIsFoundByItsKeyBindingAndPressed) {
  Accessibility& accessibility = platform().accessibility;
  ask("text line " + testing::hexEncoded("menu copy"));
  ask("focus line");
  ask("select line 0 4");
  AXElement application = accessibility.applicationElement(app().pid());
  auto bar = accessibility.copyAttribute(application, AXAttribute::menuBar);
  ASSERT_TRUE(bar && bar->get<AXElement>());

  // Menu-bar items, their menus, the menu items: the first with C and Command alone.
  AXElement copy;
  auto childrenOf = [&](const AXElement& element) {
    std::vector<AXElement> result;
    auto value = accessibility.copyAttribute(element, AXAttribute::children);
    if (value && value->get<AXArray>())
      for (auto& child : *value->get<AXArray>())
        if (child.get<AXElement>()) result.push_back(*child.get<AXElement>());
    return result;
  };
  for (auto& barItem : childrenOf(*bar->get<AXElement>()))
    for (auto& menu : childrenOf(barItem))
      for (auto& item : childrenOf(menu)) {
        auto character = accessibility.copyAttribute(item, AXAttribute::menuItemCmdChar);
        auto modifiers = accessibility.copyAttribute(item, AXAttribute::menuItemCmdModifiers);
        if (!copy && character && character->get<std::string>() &&
            (*character->get<std::string>() == "C" || *character->get<std::string>() == "c") && modifiers &&
            modifiers->get<std::int64_t>() && *modifiers->get<std::int64_t>() == 0)
          copy = item;
      }
  ASSERT_TRUE(copy) << "no Copy menu item with Ctrl+C";
  auto enabled = accessibility.copyAttribute(copy, AXAttribute::enabled);
  EXPECT_TRUE(enabled && enabled->get<bool>() && *enabled->get<bool>());

  Pasteboard& pasteboard = platform().pasteboard;
  const auto before = pasteboard.changeCount();
  ASSERT_EQ(accessibility.performAction(copy, AXAction::press), AXError::success);
  EXPECT_TRUE(testing::waitUntil([&] { return pasteboard.changeCount() != before; }));
  EXPECT_EQ(app().ask("menu-copies"), "1");
  EXPECT_EQ(pasteboard.data(0, Pasteboard::plainTextType).value_or(""), "menu");
}

TEST_F(LinuxDesktopTest, CtrlCKeystrokeCopiesAndIsRecognisedAsOurs) {
  const std::string text = "Schlüssel ✓ copied";
  ask("text line " + testing::hexEncoded(text));
  ask("focus line");
  ask("select line 0 11");

  std::vector<InputEvent> seen;
  auto monitor = platform().input.addGlobalMonitor(inputEventMask(InputEventType::keyDown),
                                                   [&](const InputEvent& event) { seen.push_back(event); });
  ASSERT_TRUE(monitor.has_value());
  Pasteboard& pasteboard = platform().pasteboard;
  const auto before = pasteboard.changeCount();
  platform().events.postToSession({VirtualKey::c, true, ModifierFlag::command, kMarker});
  platform().events.postToSession({VirtualKey::c, false, ModifierFlag::command, kMarker});
  EXPECT_TRUE(testing::waitUntil([&] { return pasteboard.changeCount() != before; }));
  EXPECT_EQ(pasteboard.ownerProcessIdentifier().value_or(0), app().pid());
  EXPECT_EQ(pasteboard.data(0, Pasteboard::plainTextType).value_or(""), "Schlüssel ✓");
  // Nothing stays held.
  EXPECT_EQ(platform().input.modifierFlags() & ~ModifierFlag::capsLock, 0U);

  // Our three presses (Ctrl with the key-down, C, Ctrl with the key-up) carry the marker; another
  // XTest user's press does not.
  ASSERT_TRUE(main().runUntil([&] { return seen.size() >= 3; }, 5s));
  for (const auto& event : seen) EXPECT_EQ(event.sourceUserData, std::optional<std::int64_t>(kMarker));
  seen.clear();
  auto other = desktop_->start({"xdotool", "key", "shift"});
  // It releases the key a moment after pressing it: let it finish, or Shift stays held.
  ASSERT_TRUE(other.waitForExit(5s));
  ASSERT_TRUE(main().runUntil([&] { return !seen.empty(); }, 5s));
  EXPECT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen.front().sourceUserData, std::optional<std::int64_t>(0));
  EXPECT_GT(seen.front().timestamp, 0);
}

TEST_F(LinuxDesktopTest, HeldButtonsAndModifiersAndPressesOfTheUser) {
  InputState& input = platform().input;
  std::vector<InputEvent> presses;
  auto monitor = input.addGlobalMonitor(
      inputEventMask(InputEventType::leftMouseDown) | inputEventMask(InputEventType::rightMouseDown),
      [&](const InputEvent& event) { presses.push_back(event); });
  ASSERT_TRUE(monitor.has_value());
  auto run = [&](std::vector<std::string> arguments) {
    auto tool = desktop_->start(arguments);
    ASSERT_TRUE(tool.isStarted()) << "xdotool is missing (Debian package xdotool)";
    ASSERT_TRUE(tool.waitForExit(5s));
  };

  // A button held down and a modifier held down are seen while they are held, and only then.
  run({"xdotool", "mousemove", "5", "5", "mousedown", "1"});
  EXPECT_EQ(input.pressedMouseButtons(), 1U);
  run({"xdotool", "mouseup", "1"});
  EXPECT_EQ(input.pressedMouseButtons(), 0U);
  run({"xdotool", "keydown", "Shift_L", "keydown", "Alt_L"});
  EXPECT_EQ(input.modifierFlags() & (ModifierFlag::shift | ModifierFlag::option | ModifierFlag::command),
            ModifierFlag::shift | ModifierFlag::option);
  run({"xdotool", "keyup", "Alt_L", "keyup", "Shift_L"});
  EXPECT_EQ(input.modifierFlags() & ~ModifierFlag::capsLock, 0U);
  const Point pointer = input.mouseLocation();
  EXPECT_EQ(pointer.x, 5);
  EXPECT_EQ(pointer.y, 5);

  // The press reached the global monitor as the user's, on the main executor.
  ASSERT_TRUE(main().runUntil([&] { return !presses.empty(); }, 5s));
  EXPECT_EQ(presses.front().type, InputEventType::leftMouseDown);
  EXPECT_EQ(presses.front().sourceUserData, std::optional<std::int64_t>(0));
}

// A monitor is told of input made after it was added, also when the event thread reads earlier input
// late: the press on the tray icon that starts a capture, read only after the capture had added its
// monitors, ended the capture as the user's own input. Here the event thread is held back by a grab of
// the server: it reads the change of the active window first and waits for the server's answer to its
// question about it, while the press that follows is made and a second monitor is added.
TEST_F(LinuxDesktopTest, MonitorIsToldOnlyOfInputMadeAfterItWasAdded) {
  InputState& input = platform().input;
  const std::uint64_t presses = inputEventMask(InputEventType::leftMouseDown);
  std::vector<InputEvent> seenBefore, seenAfter;
  auto before =
      input.addGlobalMonitor(presses, [&](const InputEvent& event) { seenBefore.push_back(event); });
  ASSERT_TRUE(before.has_value());
  Display* display = XOpenDisplay(desktop_->display().c_str());
  ASSERT_NE(display, nullptr);
  const Window root = DefaultRootWindow(display);
  const Atom activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* active = nullptr;
  XGetWindowProperty(display, root, activeWindow, 0, 1, False, XA_WINDOW, &type, &format, &count, &remaining,
                     &active);
  // A corner without windows, where a press changes nothing.
  XTestFakeMotionEvent(display, -1, 5, 5, CurrentTime);
  XSync(display, False);

  XGrabServer(display);
  // The same active window again: a change notice, which the event thread reads before the press.
  ASSERT_TRUE(active != nullptr && count == 1) << "no active window";
  XChangeProperty(display, root, activeWindow, XA_WINDOW, 32, PropModeReplace, active, 1);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  std::optional<PlatformRegistration> after;
  // The monitor comes strictly after the press (time stamps are in milliseconds).
  std::this_thread::sleep_for(5ms);
  after = input.addGlobalMonitor(presses, [&](const InputEvent& event) { seenAfter.push_back(event); });
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XUngrabServer(display);
  XSync(display, False);
  if (active != nullptr) XFree(active);
  XCloseDisplay(display);

  ASSERT_TRUE(main().runUntil([&] { return !seenBefore.empty(); }, 5s));
  main().runUntilIdle();
  EXPECT_TRUE(seenAfter.empty());
}

TEST_F(LinuxDesktopTest, KeystrokeForAProcessNotInFrontIsNotTyped) {
  ask("text line " + testing::hexEncoded("stays"));
  ask("focus line");
  ask("select line 0 5");
  Pasteboard& pasteboard = platform().pasteboard;
  const auto before = pasteboard.changeCount();
  platform().events.postToProcess(app().pid() + 100000,
                                  {VirtualKey::c, true, ModifierFlag::command, kMarker});
  platform().events.postToProcess(app().pid() + 100000,
                                  {VirtualKey::c, false, ModifierFlag::command, kMarker});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pasteboard.changeCount(), before);
  platform().events.postToProcess(app().pid(), {VirtualKey::c, true, ModifierFlag::command, kMarker});
  platform().events.postToProcess(app().pid(), {VirtualKey::c, false, ModifierFlag::command, kMarker});
  EXPECT_TRUE(testing::waitUntil([&] { return pasteboard.changeCount() != before; }));
}

TEST_F(LinuxDesktopTest, ClipboardSnapshotAndByteForByteRestore) {
  Pasteboard& pasteboard = platform().pasteboard;
  const auto before = pasteboard.changeCount();
  ask("clipboard-set");
  ASSERT_TRUE(testing::waitUntil([&] { return pasteboard.changeCount() != before; }));
  EXPECT_EQ(pasteboard.ownerProcessIdentifier().value_or(0), app().pid());

  // Every target of the owner, the large one arriving by INCR.
  auto types = pasteboard.itemTypes();
  ASSERT_TRUE(types.has_value());
  ASSERT_EQ(types->size(), 1U);
  std::vector<PasteboardItem> snapshot(1);
  for (const auto& type : types->front()) {
    auto bytes = pasteboard.data(0, type);
    ASSERT_TRUE(bytes.has_value()) << type;
    snapshot[0].push_back({type, *bytes});
  }
  auto find = [&](std::string_view type) -> std::string {
    for (auto& representation : snapshot[0])
      if (representation.type == type) return representation.data;
    return "<missing>";
  };
  EXPECT_EQ(find(Pasteboard::plainTextType), "Grüße aus dem Test ✓");
  EXPECT_EQ(find("image/png"), testing::testApplicationPattern(8192, 3));
  EXPECT_EQ(find("application/x-glossweave-large"), testing::testApplicationPattern(6 * 1024 * 1024, 11));

  // Someone else copies; then the snapshot is put back and served by this process.
  ask("text line " + testing::hexEncoded("something else"));
  ask("focus line");
  ask("select line 0 9");
  const auto beforeCopy = pasteboard.changeCount();
  platform().events.postToSession({VirtualKey::c, true, ModifierFlag::command, kMarker});
  platform().events.postToSession({VirtualKey::c, false, ModifierFlag::command, kMarker});
  ASSERT_TRUE(testing::waitUntil([&] { return pasteboard.changeCount() != beforeCopy; }));

  const auto prepared = pasteboard.prepareForNewContents(true);
  EXPECT_EQ(prepared, pasteboard.changeCount());
  ASSERT_TRUE(pasteboard.writeItems(snapshot));
  EXPECT_EQ(pasteboard.ownerProcessIdentifier().value_or(0), getpid());
  // Our own ownership is not somebody else's change.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pasteboard.changeCount(), prepared);

  // The application reads it back through its own toolkit, the large target by INCR.
  const std::string answer = app().ask("clipboard-digest", 10s).value_or("");
  for (const auto& [type, bytes] :
       {std::pair<std::string, std::string>{"image/png", testing::testApplicationPattern(8192, 3)},
        {"application/x-glossweave-large", testing::testApplicationPattern(6 * 1024 * 1024, 11)}})
    EXPECT_NE(answer.find(type + "=" + std::to_string(bytes.size()) + ":" +
                          std::to_string(testing::testApplicationDigest(bytes))),
              std::string::npos)
        << answer;
  EXPECT_EQ(testing::hexDecoded(app().ask("clipboard-text").value_or("")), "Grüße aus dem Test ✓");

  // Another program taking the clipboard is a change; preparing keeps its content until the write,
  // and writing an empty snapshot gives the clipboard up.
  const auto restored = pasteboard.changeCount();
  ask("clipboard-set");
  ASSERT_TRUE(testing::waitUntil([&] { return pasteboard.changeCount() != restored; }));
  const auto cleared = pasteboard.prepareForNewContents(true);
  EXPECT_EQ(cleared, pasteboard.changeCount());
  EXPECT_EQ(pasteboard.ownerProcessIdentifier(), std::optional<std::int32_t>(app().pid()));
  ASSERT_TRUE(pasteboard.writeItems({}));
  auto empty = pasteboard.itemTypes();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(pasteboard.ownerProcessIdentifier().has_value());
}

TEST_F(LinuxDesktopTest, FrontmostApplicationAndASwitch) {
  Workspace& workspace = platform().workspace;
  auto front = workspace.frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->processIdentifier(), app().pid());
  EXPECT_TRUE(front->launchDate().has_value());
  EXPECT_FALSE(workspace.isOwnApplicationActive());

  std::vector<std::int32_t> activations;
  auto registration = workspace.observeActivations([&](RunningApplicationRef application) {
    activations.push_back(application ? application->processIdentifier() : 0);
  });
  DesktopProcess second = desktop_->startTestApplication("Glossweave second");
  ASSERT_TRUE(second.isStarted()) << desktop_->applicationError();
  ASSERT_TRUE(
      main().runUntil([&] { return !activations.empty() && activations.back() == second.pid(); }, 5s));
  EXPECT_EQ(workspace.frontmostApplication()->processIdentifier(), second.pid());

  ASSERT_TRUE(workspace.activate(workspace.runningApplication(app().pid())));
  ASSERT_TRUE(main().runUntil([&] { return activations.back() == app().pid(); }, 5s));
  EXPECT_EQ(workspace.frontmostApplication()->processIdentifier(), app().pid());

  // The same run is recognised by its launch date; a run that ended is terminated.
  auto again = workspace.runningApplication(app().pid());
  EXPECT_EQ(again->launchDate(), front->launchDate());
}

TEST_F(LinuxDesktopTest, TerminationIsReportedThroughAPidfd) {
  Workspace& workspace = platform().workspace;
  DesktopProcess doomed = desktop_->start({"sleep", "60"});
  ASSERT_TRUE(doomed.isStarted());
  auto running = workspace.runningApplication(doomed.pid());
  ASSERT_TRUE(running);
  std::atomic<int> calls{0};
  std::atomic<bool> terminated{false};
  auto registration = workspace.observeTermination(running, [&] {
    ++calls;
    terminated = running->isTerminated();
  });
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(terminated.load());
  doomed.kill();
  EXPECT_TRUE(testing::waitUntil([&] { return calls.load() == 2; }));
  EXPECT_TRUE(terminated.load());
  EXPECT_TRUE(running->isTerminated());
}

// A GTK application answers over a connection of its own that libatspi opens to it, served on GLib's
// default main context: the program's interface loop runs beside the AT-SPI thread, and every answer
// must reach the AT-SPI thread's question.
TEST_F(LinuxDesktopTest, GtkEditorAnswersEveryQuestionWhileTheDefaultGLibContextRuns) {
  GLOSSWEAVE_REQUIRE_PART(std::filesystem::exists("/usr/bin/mousepad"), "mousepad", "mousepad is missing");
  const testing::EditorQuestions asked = testing::askGtkEditorQuestions(*desktop_, platform().accessibility);
  EXPECT_TRUE(asked.askedAll) << "the editor's text view never had the focus";
  EXPECT_EQ(asked.unanswered, 0) << "of 400 questions";
}

TEST(LinuxDesktopSessionTest, WithoutAnX11DisplayTheReasonIsClear) {
  ManualExecutor main;
  auto missing = LinuxDesktop::connect(main, ":64999");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("X11"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace glossweave
