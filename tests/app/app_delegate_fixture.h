/*
 * Builds an `AppDelegate` whose surroundings a test can script and then inspect. `collaborators()`
 * hands the delegate pointers to fakes the fixture owns, while `factories()` lets it build its
 * monitors, status item and popup itself. A test adjusts the fixture, calls `makeDelegate()` and
 * then `launch()`, and drives the program through the fakes' callbacks. Work is queued on the
 * manual executor, so its results show only once that has run. The fakes share one `steps` list by
 * reference, which must therefore outlive them.
 */
#pragma once

// The delegate over the real session store and provider coordinator (scripted back-ends, manual
// executor), the simulated desktop for the monitors of the launch sequence, the program's popup window
// (real Qt widgets, offscreen), and recording fakes of the other windows, the selection monitor and the
// interface language. Every step the delegate takes and every call into a fake lands in one list, in
// order.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/window_adapters.h"
#include "platform/sim/sim_desktop.h"
#include "popup/popup_test_support.h"
#include "session/session_fixture.h"

namespace glossweave::testing {

using Steps = std::vector<std::string>;

// Setting `target_` announces nothing; a test that changes it calls `onChange` itself.
class RecordingSelectionMonitor final : public SelectionAvailabilityMonitoring {
 public:
  explicit RecordingSelectionMonitor(Steps& steps) : steps_(steps) {}
  const std::optional<SelectionTarget>& target() const override { return target_; }
  void observe(const ApplicationActivitySnapshot& snapshot) override {
    observed.push_back(snapshot);
    steps_.push_back("selectionMonitor.observe");
  }
  void refresh() override { steps_.push_back("selectionMonitor.refresh"); }
  void sourceTerminated(const SourceApplicationID& source) override {
    terminated.push_back(source);
    steps_.push_back("selectionMonitor.sourceTerminated");
  }
  // Logged on each call, so a repeated stop appears as a second step.
  void stop() override { steps_.push_back("selectionMonitor.stop"); }

  std::optional<SelectionTarget> target_;
  std::vector<ApplicationActivitySnapshot> observed;
  std::vector<SourceApplicationID> terminated;

 private:
  Steps& steps_;
};

class RecordingLanguage final : public InterfaceLanguage {
 public:
  explicit RecordingLanguage(Steps& steps) : steps_(steps) {}
  void refreshSystemLanguage() override { steps_.push_back("language.refreshSystemLanguage"); }
  // The delegate clears `onChange` when it terminates, and calling an empty `std::function`
  // throws, hence the check.
  void change() {
    if (onChange) onChange();
  }

 private:
  Steps& steps_;
};

class RecordingStatusItem final : public StatusItemPort {
 public:
  explicit RecordingStatusItem(Steps& steps) : steps_(steps) {}
  SelectionAvailability availability() const override { return availability_; }
  // Setting the same value again is logged again. Any value other than `ready` is noted as idle.
  void setAvailability(SelectionAvailability availability) override {
    availability_ = availability;
    steps_.push_back(availability == SelectionAvailability::ready ? "statusItem.ready" : "statusItem.idle");
  }
  std::optional<PopupAnchor> popupAnchor() const override { return anchor; }
  void refreshLocalizedPresentation() override {
    steps_.push_back("statusItem.refreshLocalizedPresentation");
  }
  // Leaves no step, so the expected sequences need no entry for it; tests read `updateEntry`
  // instead.
  void setUpdateEntry(const UpdateMenuEntry& entry) override { updateEntry = entry; }
  std::optional<std::int64_t> buttonWindowNumber() const override { return std::nullopt; }
  bool isShown() const override { return shown; }

  UpdateMenuEntry updateEntry;

  // Where a popup shown without an anchor hangs from. With `nullopt` such a popup is dropped.
  std::optional<PopupAnchor> anchor;
  bool shown = true;
  // The delegate's own handlers; calling one stands for the user's click or menu choice.
  StatusItemCallbacks callbacks;

 private:
  Steps& steps_;
  SelectionAvailability availability_ = SelectionAvailability::idle;
};

// The program's popup (the session's popup window over the delegate) with each show and hide noted.
class RecordingPopup final : public PopupPresenter {
 public:
  // The arguments as they were passed, so an empty anchor stays empty here even if the window
  // later hangs from the tray icon.
  struct Shown {
    PopupPresentationTicket ticket;
    std::optional<PopupAnchor> anchor;
  };
  RecordingPopup(Steps& steps, Executor& main, AppDelegate& delegate)
      : steps_(steps), presenter_(main, delegate, {}) {}
  // Noted before it is forwarded, so whatever the presenter sets off in turn lands after
  // `popup.show`.
  void show(const PopupPresentationTicket& ticket, const std::optional<PopupAnchor>& anchor) override {
    shown.push_back({ticket, anchor});
    steps_.push_back("popup.show");
    presenter_.show(ticket, anchor);
  }
  // The reason is passed on but not recorded.
  void hide(const char* reason) override {
    steps_.push_back("popup.hide");
    presenter_.hide(reason);
  }
  std::optional<std::int64_t> windowNumber() const override { return presenter_.windowNumber(); }
  bool isUnderPointer() const override { return presenter_.isUnderPointer(); }
  void refreshLocalizedPresentation() override { presenter_.refreshLocalizedPresentation(); }

  SessionPopupWindow& window() { return presenter_.window(); }
  std::vector<Shown> shown;

 private:
  Steps& steps_;
  SessionPopupPresenter presenter_;
};

// The delegate is not built in the constructor, so a test can first change `trayShown`, the
// defaults or the factories.
class AppDelegateTest : public CoordinatorTest {
 protected:
  AppDelegateTest() {
    testing::popupApplication();
    // The snapshot starts at revision 1, so the first `switchTo()` yields revision 2.
    activity = {ActiveApplication::source(editor), 1};
    // The frontmost source application runs, with the launch date its identity carries.
    editorApplication = sim.launch(41, editor.launchDate);
    settingsWindow.onEvent = [this](const char* event) { steps.push_back(event); };
    // Marks the getting-started window as already presented; otherwise every launch would open the
    // settings and add a request.
    settingsDefaults.setValue(AppDelegate::kGettingStartedKey, true);
  }
  ~AppDelegateTest() override {
    // The delegate goes first, then the work it left queued runs while the fakes that work may
    // touch still exist.
    delegate.reset();
    executor.runUntilIdle();
  }

  AppDelegate::Collaborators collaborators() {
    AppDelegate::Collaborators parts;
    parts.providers = coordinator.get();
    parts.language = &language;
    parts.selectionReader = reader;
    parts.selectionMonitor = &selectionMonitor;
    parts.activityProvider = [this] { return activity; };
    // The answer carries `permissionSettingsOpen` as it was when asked, so a test sets the flag
    // before the request and runs the executor to receive the answer.
    parts.openPermissionSettings = [this](std::function<void(bool)> answer) {
      steps.push_back("openPermissionSettings");
      // Answered later, as the desktop's switch is.
      executor.post([answer = std::move(answer), opened = permissionSettingsOpen] { answer(opened); });
    };
    parts.settingsPreferences = &settingsDefaults;
    parts.settingsWindow = &settingsWindow;
    return parts;
  }

  // Returned by value so a test can replace or add entries, such as `updater`, which is left unset
  // here.
  AppDelegate::Factories factories() {
    AppDelegate::Factories made;
    made.interactionMonitor = [this] {
      return std::make_unique<SelectionInteractionMonitor>(sim.platform().input, sim.platform().screens);
    };
    made.activityMonitor = [this] {
      return std::make_unique<ApplicationActivityMonitor>(sim.platform().workspace, executor);
    };
    // `trayAnchor` and `trayShown` are copied when the item is made. Later changes go through
    // `statusItem`, which is only a view of an object the delegate owns.
    made.statusItem = [this](StatusItemCallbacks callbacks) -> std::unique_ptr<StatusItemPort> {
      auto item = std::make_unique<RecordingStatusItem>(steps);
      item->callbacks = std::move(callbacks);
      item->anchor = trayAnchor;
      item->shown = trayShown;
      statusItem = item.get();
      return item;
    };
    // Dereferences `delegate`, which is assigned only after its constructor returns, so this must
    // not run during construction.
    made.popup = [this]() -> std::unique_ptr<PopupPresenter> {
      auto window = std::make_unique<RecordingPopup>(steps, executor, *delegate);
      popup = window.get();
      return window;
    };
    made.makeApplicationMenu = [this] { steps.push_back("menus.make"); };
    made.refreshMenus = [this] { steps.push_back("menus.refresh"); };
    made.quit = [this] { steps.push_back("quit"); };
    // The view is copied into a string, since it need not stay valid after the call.
    made.trace = [this](std::string_view step) { steps.emplace_back(step); };
    return made;
  }

  void makeDelegate() { delegate = std::make_unique<AppDelegate>(executor, collaborators(), factories()); }
  void launch() {
    delegate->applicationDidFinishLaunching();
    executor.runUntilIdle();
  }
  AppSessionStore& session() { return delegate->session(); }
  // Runs the session's work and the window system's events until both are quiet.
  void pump() {
    // Executor work can queue Qt events and the reverse, so both are drained in turn. The number
    // of rounds is fixed, which bounds how long a chain between them can be.
    for (int i = 0; i < 8; ++i) {
      executor.runUntilIdle();
      testing::processEvents();
    }
  }
  // Makes `source` frontmost, as the activity monitor reports it.
  void switchTo(const SourceApplicationID& source) {
    // Updated before the session hears of it, so `activityProvider` answers with the same
    // snapshot. Nothing is pumped, which lets a test change the tray icon before the popup is
    // presented.
    activity = {ActiveApplication::source(source), activity.revision + 1};
    session().applicationActivityChanged(activity);
  }
  // Reads `text` from the frontmost application through a click on the tray icon at `anchor`.
  void readSelection(const SourceApplicationID& source, const std::string& text, const PopupAnchor& anchor) {
    // The target is in place before the change is announced, and the text is queued before the
    // click that reads it. Needs a launched delegate, as `statusItem` is null until then.
    selectionMonitor.target_ = SelectionTarget::make(source);
    selectionMonitor.onChange(SelectionAvailability::ready);
    reader->enqueue(selected(source, text));
    statusItem->callbacks.onReadSelection(anchor);
    pump();
  }
  void connectChatGPTForShell() {
    signInChatGPT();
    executor.runUntilIdle();
    // A failed assertion leaves only this function; the calling test goes on.
    ASSERT_TRUE(connection(ProviderKind::chatGPT).hasEstablishedIdentity());
  }

  const SourceApplicationID editor = app(41);
  const PopupAnchor trayAnchor{{1500, 0, 24, 24}, {0, 24, 1920, 1056}};
  ApplicationActivitySnapshot activity;
  // Declared before the fakes that hold a reference to it, since members are initialised in
  // declaration order.
  Steps steps;
  SimDesktop sim{executor};
  SimApplicationRef editorApplication;
  std::shared_ptr<GatedReader> reader = std::make_shared<GatedReader>();
  RecordingSelectionMonitor selectionMonitor{steps};
  RecordingLanguage language{steps};
  RecordingSettingsWindow settingsWindow;
  InMemoryUserDefaults settingsDefaults;
  bool trayShown = true;
  // Whether the desktop's accessibility settings could be opened.
  bool permissionSettingsOpen = true;
  // Both pointers are set by the factories and dangle once the delegate is reset. `popup` stays
  // null until the first show after launch.
  RecordingStatusItem* statusItem = nullptr;
  RecordingPopup* popup = nullptr;
  std::unique_ptr<AppDelegate> delegate;
};

}  // namespace glossweave::testing
