// The delegate's order of construction, launch and shut-down, the popup effects it carries, and the
// sequences it wires between the provider coordinator and the session store.

#include <QAction>
#include <QApplication>
#include <QMenu>

#include "app/app_delegate_fixture.h"
#include "app/pointer_filter.h"
#include "localization/l10n.h"

namespace glossweave {
namespace {

using namespace testing;

Steps after(const Steps& steps, std::size_t from) {
  return Steps(steps.begin() + static_cast<std::ptrdiff_t>(from), steps.end());
}

TEST_F(AppDelegateTest, ConstructionLaunchAndShutDownRunInTheirOrder) {
  makeDelegate();
  EXPECT_EQ(steps,
            (Steps{"settings", "session", "activityProvider", "bindSessionEffects", "bindSystemCallbacks"}));
  // Before launch nothing of the launch sequence exists.
  EXPECT_FALSE(delegate->hasLaunched());
  EXPECT_EQ(delegate->statusItem(), nullptr);
  EXPECT_EQ(delegate->interactionMonitor(), nullptr);
  EXPECT_EQ(delegate->activityMonitor(), nullptr);

  std::size_t mark = steps.size();
  launch();
  EXPECT_EQ(after(steps, mark),
            (Steps{"hasLaunched", "updater", "menus.make", "makeApplicationMenu", "statusItem",
                   "interactionMonitor", "activityMonitor", "selectionMonitor.observe",
                   "startSelectionObservation", "restore", "updater.start", "launched"}));
  EXPECT_TRUE(settingsWindow.requests.empty());  // not the first run, and the tray shows the icon
  EXPECT_TRUE(delegate->applicationShouldHandleReopen() == false);
  EXPECT_TRUE(delegate->applicationShouldTerminateAfterLastWindowClosed() == false);

  mark = steps.size();
  delegate->applicationWillTerminate();
  EXPECT_EQ(after(steps, mark),
            (Steps{"providers.shutdown", "localeObserver removed", "language.onChange cleared",
                   "settings.markClosed", "settings.markClosed", "selectionMonitor.stop",
                   "selectionMonitor.stop", "interactionMonitor.stop", "session.shutdown"}));
  // After termination nothing reaches the language store's or the selection monitor's listener.
  EXPECT_FALSE(language.onChange);
  EXPECT_FALSE(selectionMonitor.onChange);
  mark = steps.size();
  delegate->systemLocaleChanged();
  EXPECT_EQ(after(steps, mark), Steps{});
  // The activity monitor and the status item are left as they are.
  EXPECT_NE(delegate->activityMonitor(), nullptr);
  EXPECT_NE(delegate->statusItem(), nullptr);
}

TEST_F(AppDelegateTest, TheFirstRunOpensTheSettingsAndAMissingTrayOpensThemWithALine) {
  struct Case {
    const char* name;
    bool presented;
    bool tray;
    bool opens;
    bool notice;
  };
  for (const Case& c :
       {Case{"first run", false, true, true, false}, Case{"later run", true, true, false, false},
        Case{"no tray", true, false, true, true}, Case{"first run, no tray", false, false, true, true}}) {
    SCOPED_TRACE(c.name);
    settingsWindow.requests.clear();
    settingsDefaults.setValue(AppDelegate::kGettingStartedKey, c.presented);
    trayShown = c.tray;
    makeDelegate();
    launch();
    ASSERT_EQ(settingsWindow.requests.size(), c.opens ? 1u : 0u);
    if (c.opens) {
      EXPECT_EQ(settingsWindow.requests[0].provider, std::nullopt);
      EXPECT_EQ(settingsWindow.requests[0].defaultProvider, store->defaultProvider());
      EXPECT_EQ(settingsWindow.requests[0].notice.has_value(), c.notice);
      if (c.notice) {
        EXPECT_EQ(*settingsWindow.requests[0].notice, "status.tray_unavailable");
      }
    }
    delegate->applicationWillTerminate();
    delegate.reset();
    executor.runUntilIdle();
  }
}

// A second start of the program is the one way back to a program without a tray icon whose settings
// window was closed: it shows the settings window again, with the "no tray" line when there is no icon.
TEST_F(AppDelegateTest, AnotherStartShowsTheSettingsWindow) {
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    settingsWindow.requests.clear();
    settingsDefaults.setValue(AppDelegate::kGettingStartedKey, true);
    trayShown = tray;
    makeDelegate();
    delegate->anotherStartRequested();  // before the launch: nothing to show yet
    EXPECT_TRUE(settingsWindow.requests.empty());
    launch();
    settingsWindow.close();
    settingsWindow.requests.clear();
    delegate->anotherStartRequested();
    ASSERT_EQ(settingsWindow.requests.size(), 1u);
    EXPECT_EQ(settingsWindow.requests[0].provider, std::nullopt);
    EXPECT_EQ(settingsWindow.requests[0].notice,
              tray ? std::nullopt : std::optional<std::string>("status.tray_unavailable"));
    delegate->applicationWillTerminate();
    delegate.reset();
    executor.runUntilIdle();
  }
}

// A tray host that comes after the program (a panel started later): the line that said the icon
// cannot be shown goes, within a second or so, and the window is not brought forward for it.
TEST_F(AppDelegateTest, TheNoTrayLineGoesOnceATrayShowsTheIcon) {
  settingsDefaults.setValue(AppDelegate::kGettingStartedKey, true);
  trayShown = false;
  makeDelegate();
  launch();
  ASSERT_EQ(settingsWindow.requests.size(), 1u);
  ASSERT_EQ(settingsWindow.requests[0].notice, std::optional<std::string>("status.tray_unavailable"));
  executor.advance(std::chrono::seconds(3));
  EXPECT_TRUE(settingsWindow.withdrawn.empty()) << "the line went while there is still no tray";
  statusItem->shown = true;
  executor.advance(std::chrono::milliseconds(1100));
  EXPECT_EQ(settingsWindow.withdrawn, std::vector<std::string>{"status.tray_unavailable"});
  EXPECT_EQ(settingsWindow.requests.size(), 1u);
  delegate->applicationWillTerminate();
  delegate.reset();
  executor.runUntilIdle();
}

TEST_F(AppDelegateTest, SettingsThatCouldNotBeReadOrSavedOpenTheSettingsWindow) {
  using Kind = UserDefaultsProblem::Kind;
  const UserDefaultsProblem unreadable{Kind::unreadableKeptAside, "/home/u/.config/glossweave/defaults.json",
                                       "/home/u/.config/glossweave/defaults.json.unreadable", 0};
  const UserDefaultsProblem writeFailed{Kind::writeFailed, "/home/u/.config/glossweave/defaults.json",
                                        std::nullopt, 28};
  // A later run (no first-run window) whose file was set aside at start.
  settingsDefaults.setValue(AppDelegate::kGettingStartedKey, true);
  settingsDefaults.setProblems({unreadable});
  makeDelegate();
  launch();
  ASSERT_EQ(settingsWindow.requests.size(), 1u);
  EXPECT_EQ(settingsWindow.requests[0].notice, std::nullopt) << "the window's own line names the file";

  // A change that cannot be saved while the window is closed opens it once.
  settingsWindow.close();
  settingsDefaults.setProblems({unreadable, writeFailed});
  EXPECT_EQ(settingsWindow.requests.size(), 2u);
  settingsWindow.close();
  settingsDefaults.setProblems({unreadable, writeFailed});
  EXPECT_EQ(settingsWindow.requests.size(), 2u) << "the same problem again";
  settingsDefaults.setProblems({unreadable});
  EXPECT_EQ(settingsWindow.requests.size(), 2u) << "a problem that went away";
  settingsDefaults.setProblems({unreadable, writeFailed});
  EXPECT_EQ(settingsWindow.requests.size(), 3u) << "it came back";
  delegate->applicationWillTerminate();
}

TEST_F(AppDelegateTest, ShowEffectsBeforeTheLaunchFinishedAreDroppedThenThePopupWindowCarriesThem) {
  makeDelegate();
  const PopupPresentationTicket ticket{PopupContent::conversation(Uuid::random()), 1, 1,
                                       PopupDisplayMode::invocation};
  delegate->apply(PopupEffect::show(ticket), trayAnchor);
  delegate->apply(PopupEffect::hide(), std::nullopt);
  EXPECT_EQ(popup, nullptr);  // no popup window was made
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "show dropped before launch"), 1);

  // After launch a conversation read through the tray icon hangs from where the icon was clicked, and
  // the window tells the session what it shows.
  launch();
  const PopupAnchor clicked{{600, 0, 24, 24}, {0, 24, 1920, 1056}};
  readSelection(editor, "Bonjour", clicked);
  ASSERT_NE(popup, nullptr);
  SessionPopupWindow& window = popup->window();
  EXPECT_TRUE(window.panel().isVisible());
  ASSERT_TRUE(window.controller().placement());
  EXPECT_EQ(window.controller().placement()->anchor, clicked);
  ASSERT_TRUE(window.controller().currentTicket());
  EXPECT_EQ(session().phase(), SessionPhase::conversation(window.controller().currentTicket()->content.id()));
  EXPECT_EQ(session().displayedTicket(), window.controller().currentTicket());

  // Escape on the panel asks the session, whose hide reaches the same window.
  RecordingPopup* first = popup;
  window.panel().onEscape();
  pump();
  EXPECT_EQ(popup, first);  // one window for the process
  EXPECT_EQ(steps.back(), "popup.hide");
  EXPECT_FALSE(window.panel().isVisible());
  EXPECT_EQ(session().phase(), SessionPhase::closed());
  EXPECT_EQ(session().displayedTicket(), std::nullopt);
}

// A ticket shown without an anchor (an automatic restoration) hangs from the tray icon as it is when
// the window presents it; with no icon to hang from, the window drops it and the session shows nothing
// any more.
TEST_F(AppDelegateTest, AShowWithoutAnAnchorHangsFromTheTrayIconOrIsDropped) {
  const SourceApplicationID browser = app(42);
  SimApplicationRef browserApplication = sim.launch(42, browser.launchDate);
  makeDelegate();
  launch();
  readSelection(editor, "Erster Text aus dem Editor", trayAnchor);
  switchTo(browser);
  readSelection(browser, "Zweiter Text aus dem Browser", trayAnchor);
  ASSERT_NE(popup, nullptr);
  SessionPopupWindow& window = popup->window();
  ASSERT_TRUE(window.panel().isVisible());

  // Back to the editor: its conversation comes back without an anchor, after the icon moved.
  switchTo(editor);
  ASSERT_FALSE(popup->shown.back().anchor);
  ASSERT_EQ(popup->shown.back().ticket.mode, PopupDisplayMode::restoration);
  const PopupAnchor moved{{10, 0, 24, 24}, {0, 24, 800, 576}};
  statusItem->anchor = moved;
  pump();
  EXPECT_TRUE(window.panel().isVisible());
  ASSERT_TRUE(window.controller().placement());
  EXPECT_EQ(window.controller().placement()->anchor, moved);
  EXPECT_EQ(session().displayedTicket(), window.controller().currentTicket());

  // No icon to hang from: the browser's conversation is dropped when the window would show it.
  statusItem->anchor = std::nullopt;
  switchTo(browser);
  ASSERT_EQ(popup->shown.back().ticket.mode, PopupDisplayMode::restoration);
  const std::uint64_t revision = session().contexts().presentationRevision();
  pump();
  EXPECT_FALSE(window.panel().isVisible());
  EXPECT_GT(session().contexts().presentationRevision(), revision);
  EXPECT_EQ(session().phase(), SessionPhase::closed());
  EXPECT_EQ(session().displayedTicket(), std::nullopt);
}

TEST_F(AppDelegateTest, RetainingASourceBeforeLaunchAndAfter) {
  makeDelegate();
  // No activity monitor yet: true, and nothing is tracked.
  EXPECT_TRUE(session().onRetainSource(editor));
  launch();
  EXPECT_TRUE(session().onRetainSource(editor));
  EXPECT_TRUE(delegate->activityMonitor()->retention.conversations.contains(editor));
  // A source that is no longer running ends in the selection monitor and the session.
  const SourceApplicationID gone = app(77);
  const std::size_t mark = steps.size();
  EXPECT_FALSE(session().onRetainSource(gone));
  EXPECT_EQ(after(steps, mark), Steps{"selectionMonitor.sourceTerminated"});
  EXPECT_EQ(selectionMonitor.terminated, std::vector{gone});
  // Resetting the conversation sources forgets them.
  session().onResetConversationSources();
  EXPECT_TRUE(delegate->activityMonitor()->retention.conversations.empty());
}

TEST_F(AppDelegateTest, AnUntrackableSourceIsObservedAsUnknownWithItsRevision) {
  makeDelegate();
  launch();
  selectionMonitor.observed.clear();
  const SourceApplicationID gone = app(77);
  session().onObserveSelection({ActiveApplication::source(gone), 9});
  ASSERT_EQ(selectionMonitor.observed.size(), 1u);
  EXPECT_EQ(selectionMonitor.observed[0], (ApplicationActivitySnapshot{ActiveApplication::unknown(), 9}));
  EXPECT_EQ(selectionMonitor.terminated, std::vector{gone});
}

TEST_F(AppDelegateTest, AConnectionChangeCancelsTheCaptureOnItBeforeClearingItsContexts) {
  makeDelegate();
  launch();
  connectChatGPTForShell();
  selectionMonitor.target_ = SelectionTarget::make(editor);
  selectionMonitor.onChange(SelectionAvailability::ready);
  EXPECT_EQ(statusItem->availability(), SelectionAvailability::ready);
  Gate read;
  reader->enqueue(selected(editor, "Bonjour"), read);
  statusItem->callbacks.onReadSelection(trayAnchor);
  executor.runUntilIdle();
  ASSERT_TRUE(session().isReadingSelection());

  // Every effect the change emits comes without an anchor, and the capture is already cancelled then.
  struct Emitted {
    bool anchored;
    bool capturing;
  };
  std::vector<Emitted> emitted;
  auto carry = session().onPopupEffect;
  session().onPopupEffect = [&](const PopupEffect& effect, const std::optional<PopupAnchor>& anchor) {
    emitted.push_back({anchor.has_value(), session().capture().current().has_value()});
    carry(effect, anchor);
  };
  coordinator->disconnect(ProviderKind::chatGPT);
  executor.runUntilIdle();
  EXPECT_FALSE(session().isReadingSelection());  // the capture on that connection was cancelled
  EXPECT_FALSE(session().capture().current());
  ASSERT_FALSE(emitted.empty());
  for (const Emitted& effect : emitted) {
    EXPECT_FALSE(effect.anchored);
    EXPECT_FALSE(effect.capturing);
  }
}

TEST_F(AppDelegateTest, ABrowserAuthorisationHidesThePopupUnlessASelectionIsRead) {
  makeDelegate();
  launch();
  const PopupPresentationTicket ticket{PopupContent::conversation(Uuid::random()), 0, 1,
                                       PopupDisplayMode::invocation};
  delegate->apply(PopupEffect::show(ticket), trayAnchor);
  ASSERT_NE(popup, nullptr);

  auto firstAnswer = authorization->next();
  std::size_t mark = steps.size();
  coordinator->connect(ProviderKind::openRouter);
  executor.runUntilIdle();
  EXPECT_TRUE(session().contexts().restorationSuspensions().contains(PopupSuspensionReason::authorization));
  EXPECT_EQ(std::count(steps.begin() + static_cast<std::ptrdiff_t>(mark), steps.end(), "popup.hide"), 1);
  coordinator->cancelConnection(ProviderKind::openRouter);
  executor.runUntilIdle();
  EXPECT_FALSE(session().contexts().restorationSuspensions().contains(PopupSuspensionReason::authorization));

  // While a selection is read the suspension is set, but nothing is hidden.
  selectionMonitor.target_ = SelectionTarget::make(editor);
  selectionMonitor.onChange(SelectionAvailability::ready);
  Gate read;
  reader->enqueue(selected(editor, "Bonjour"), read);
  statusItem->callbacks.onReadSelection(trayAnchor);
  executor.runUntilIdle();
  ASSERT_TRUE(session().isReadingSelection());
  auto secondAnswer = authorization->next();
  mark = steps.size();
  coordinator->connect(ProviderKind::openRouter);
  executor.runUntilIdle();
  EXPECT_TRUE(session().contexts().restorationSuspensions().contains(PopupSuspensionReason::authorization));
  EXPECT_EQ(std::count(steps.begin() + static_cast<std::ptrdiff_t>(mark), steps.end(), "popup.hide"), 0);
  coordinator->cancelConnection(ProviderKind::openRouter);
  read.open();
  executor.runUntilIdle();
}

TEST_F(AppDelegateTest, ALanguageChangeReTitlesMenusStatusItemAndSettings) {
  makeDelegate();
  launch();
  const std::size_t mark = steps.size();
  language.change();
  EXPECT_EQ(after(steps, mark),
            (Steps{"menus.refresh", "refreshMenus", "statusItem.refreshLocalizedPresentation",
                   "settings.refreshLocalizedPresentation"}));
  delegate->systemLocaleChanged();
  EXPECT_EQ(steps.back(), "language.refreshSystemLanguage");
}

TEST_F(AppDelegateTest, TheTrayMenuAndTheSettingsHideThePopupFirst) {
  makeDelegate();
  launch();
  statusItem->callbacks.onMenuOpening();
  EXPECT_EQ(session().menuActivity(), activity);
  statusItem->callbacks.onSettings();
  ASSERT_EQ(settingsWindow.requests.size(), 1u);
  EXPECT_EQ(settingsWindow.requests[0].provider, std::nullopt);
  delegate->showProviderSettings(ProviderKind::openRouter);
  EXPECT_EQ(settingsWindow.requests.back().provider, ProviderKind::openRouter);
  settingsWindow.onVisibleProviderChange(ProviderKind::openRouter);
  EXPECT_EQ(coordinator->visiblePanel(), ProviderKind::openRouter);
  statusItem->callbacks.onQuit();
  EXPECT_EQ(steps.back(), "quit");
}

// The popup's accessibility button and the settings window's reach the same action; when nothing could
// be opened, the permissions page opens with a line that says so.
TEST_F(AppDelegateTest, BothAccessibilityButtonsOpenTheDesktopSettingsOrSayThatNothingOpened) {
  makeDelegate();
  launch();
  ASSERT_TRUE(session().onOpenPermissionSettings);
  session().onOpenPermissionSettings();
  EXPECT_EQ(steps.back(), "openPermissionSettings");
  executor.runUntilIdle();
  EXPECT_TRUE(settingsWindow.requests.empty());

  permissionSettingsOpen = false;
  delegate->openPermissionSettings();
  EXPECT_TRUE(settingsWindow.requests.empty()) << "the page waits for the desktop's answer";
  executor.runUntilIdle();
  ASSERT_EQ(settingsWindow.requests.size(), 1u);
  EXPECT_EQ(settingsWindow.requests[0].page, SettingsPage::permissions);
  EXPECT_EQ(settingsWindow.requests[0].notice, "permission.settings_unavailable");
}

// A self-update framework that counts what it is asked.
class CountingUpdateFramework final : public SelfUpdateFramework {
 public:
  void clearFeedURLFromUserDefaults() override {}
  void startUpdater() override {}
  bool canCheckForUpdates() const override { return canCheck; }
  bool automaticallyChecksForUpdates() const override { return false; }
  void setAutomaticallyChecksForUpdates(bool) override {}
  bool automaticallyDownloadsUpdates() const override { return false; }
  void setAutomaticallyDownloadsUpdates(bool) override {}
  Subscription observeProperties(std::function<void()> observer) override {
    return observers_.observe(std::move(observer));
  }
  void checkForUpdates() override { ++checks; }
  // The framework's can-check state changes, as it reports it.
  void setCanCheck(bool value) {
    canCheck = value;
    observers_.notify();
  }
  int checks = 0;
  bool canCheck = true;

 private:
  ObserverList observers_;
};

// The package-managed program (no feed): the tray's update entry opens the updates page, which says
// where updates come from.
TEST_F(AppDelegateTest, TheUpdateEntryOfThePackageManagedProgramShowsTheUpdatesPage) {
  AppDelegate::Factories made = factories();
  made.updater = [this](std::function<bool()> isBusy, UpdateRelaunchGate::BusyObservation observe) {
    return AppUpdater::packageManaged(executor, std::move(isBusy), std::move(observe));
  };
  delegate = std::make_unique<AppDelegate>(executor, collaborators(), std::move(made));
  launch();
  ASSERT_NE(delegate->updater(), nullptr);
  EXPECT_EQ(settingsWindow.updater, delegate->updater());
  EXPECT_FALSE(delegate->updater()->isAvailable());
  statusItem->callbacks.onUpdate();
  ASSERT_EQ(settingsWindow.requests.size(), 1u);
  EXPECT_EQ(settingsWindow.requests[0].page, SettingsPage::updates);
  delegate.reset();
  EXPECT_EQ(settingsWindow.updater, nullptr);
}

// The updater asks the real session: a check is refused and a relaunch held while a selection is
// read; the held relaunch runs once the read ends.
TEST_F(AppDelegateTest, AnUpdateCheckAndARelaunchWaitForTheSessionsWork) {
  CountingUpdateFramework* framework = nullptr;
  AppDelegate::Factories made = factories();
  made.updater = [&](std::function<bool()> isBusy, UpdateRelaunchGate::BusyObservation observe) {
    return std::make_unique<AppUpdater>(executor, std::move(isBusy), std::move(observe),
                                        "https://updates.example/feed.xml", [&](AppUpdater&) {
                                          auto made = std::make_unique<CountingUpdateFramework>();
                                          framework = made.get();
                                          return made;
                                        });
  };
  delegate = std::make_unique<AppDelegate>(executor, collaborators(), std::move(made));
  launch();
  AppUpdater* updater = delegate->updater();
  ASSERT_NE(updater, nullptr);
  ASSERT_TRUE(updater->isAvailable());
  ASSERT_NE(framework, nullptr);

  connectChatGPTForShell();
  selectionMonitor.target_ = SelectionTarget::make(editor);
  selectionMonitor.onChange(SelectionAvailability::ready);
  Gate read;
  const auto startReading = [&] {
    reader->enqueue(selected(editor, "Bonjour"), read);
    statusItem->callbacks.onReadSelection(trayAnchor);
    executor.runUntilIdle();
  };
  startReading();
  ASSERT_TRUE(session().isReadingSelection());

  statusItem->callbacks.onUpdate();
  EXPECT_EQ(framework->checks, 0);
  EXPECT_EQ(updater->errorMessage(), L10n::string("updates.error.busy", "Updates"));
  ASSERT_FALSE(settingsWindow.requests.empty());
  EXPECT_EQ(settingsWindow.requests.back().page, SettingsPage::updates);

  // Opening the settings ended that read; the user reads another selection.
  startReading();
  ASSERT_TRUE(session().isReadingSelection());
  bool relaunched = false;
  EXPECT_TRUE(updater->shouldPostponeRelaunch([&] { relaunched = true; }));
  executor.runUntilIdle();
  EXPECT_FALSE(relaunched);
  session().cancelSelectionCapture("test");
  executor.runUntilIdle();
  EXPECT_TRUE(relaunched);

  statusItem->callbacks.onUpdate();
  EXPECT_EQ(framework->checks, 1);
  EXPECT_EQ(updater->errorMessage(), std::nullopt);
}

// The tray menu's update entry, on the program's own menu, shows the updater's state as the updates page
// does: no entry while no updater runs (the page has no check button then either), enabled exactly while
// a check can start, offering the installation while an update waits, in the interface's language.
TEST_F(AppDelegateTest, TheTrayMenusUpdateEntryFollowsTheUpdater) {
  const auto trayMenuEntry = []() -> QAction* {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* menu = qobject_cast<QMenu*>(widget))
        for (QAction* action : menu->actions())
          if (action->text().toStdString() == L10n::string("menu.settings"))
            return menu->actions().value(2);  // reopen, settings, update, separator, quit
    return nullptr;
  };
  const auto text = [](const char* key) { return QString::fromStdString(L10n::string(key, "Updates")); };
  for (const bool packageManaged : {true, false}) {
    SCOPED_TRACE(packageManaged ? "package-managed" : "with an update feed");
    CountingUpdateFramework* framework = nullptr;
    AppDelegate::Factories made = factories();
    made.statusItem = [this](StatusItemCallbacks callbacks) -> std::unique_ptr<StatusItemPort> {
      return std::make_unique<QtStatusItem>(executor, std::move(callbacks), nullptr);
    };
    made.updater = [&](std::function<bool()> isBusy, UpdateRelaunchGate::BusyObservation observe) {
      if (packageManaged) return AppUpdater::packageManaged(executor, std::move(isBusy), std::move(observe));
      return std::make_unique<AppUpdater>(executor, std::move(isBusy), std::move(observe),
                                          "https://updates.example/feed.xml", [&](AppUpdater&) {
                                            auto framework_ = std::make_unique<CountingUpdateFramework>();
                                            framework = framework_.get();
                                            return framework_;
                                          });
    };
    delegate = std::make_unique<AppDelegate>(executor, collaborators(), std::move(made));
    launch();
    QAction* entry = trayMenuEntry();
    ASSERT_NE(entry, nullptr);
    if (packageManaged) {
      EXPECT_FALSE(entry->isVisible());
      L10n::configure("ko", {});
      language.change();
      EXPECT_FALSE(entry->isVisible()) << "a language change shows no entry";
      L10n::configure("en", {});
      language.change();
      delegate.reset();
      continue;
    }
    ASSERT_NE(framework, nullptr);
    EXPECT_TRUE(entry->isVisible());
    EXPECT_TRUE(entry->isEnabled());
    EXPECT_EQ(entry->text(), text("updates.direct.check_action"));
    framework->setCanCheck(false);
    EXPECT_FALSE(entry->isEnabled());
    framework->setCanCheck(true);
    EXPECT_TRUE(entry->isEnabled());
    delegate->updater()->willPresentUpdate(false, "2.0");
    EXPECT_EQ(entry->text(), text("updates.direct.install_action"));
    L10n::configure("ko", {});
    language.change();
    EXPECT_TRUE(entry->isVisible());
    EXPECT_EQ(entry->text(), text("updates.direct.install_action")) << "the Korean title";
    delegate->updater()->willFinishUpdateSession();
    EXPECT_EQ(entry->text(), text("updates.direct.check_action"));
    L10n::configure("en", {});
    language.change();
    EXPECT_EQ(entry->text(), text("updates.direct.check_action"));
    // The entry starts the check the updates page's button starts.
    entry->trigger();
    EXPECT_EQ(framework->checks, 1);
    delegate.reset();
  }
}

TEST(PointerFilterTest, WhichPressesCountAsOutsideThePopup) {
  struct Case {
    const char* name;
    PointerInteraction press;
    std::optional<std::int64_t> popupWindow;
    std::optional<std::int64_t> buttonWindow;
    bool forwarded;
  };
  const Case cases[] = {
      {"another application", {true, 7, false, 1.0}, 7, 9, true},
      {"another application while a menu tracks", {true, 0, true, 1.0}, 7, 9, true},
      {"own press while a menu tracks", {false, 3, true, 1.0}, 7, 9, false},
      {"own press on the popup", {false, 7, false, 1.0}, 7, 9, false},
      {"own press on the tray button", {false, 9, false, 1.0}, 7, 9, false},
      {"own press in the settings window", {false, 3, false, 1.0}, 7, 9, true},
      {"own press, no popup yet", {false, 7, false, 1.0}, std::nullopt, 9, true},
      {"own press, no tray window", {false, 9, false, 1.0}, 7, std::nullopt, true},
  };
  struct OnOwnWindow {
    const char* name;
    PointerInteraction press;
    bool underOwnWindow;
    bool forwarded;
  };
  // X11 reports a press on the tray icon or on an inactive popup as another application's.
  const OnOwnWindow onOwnWindow[] = {
      {"reported external, on the tray icon or popup", {true, 0, false, 1.0}, true, false},
      {"own, on the tray icon or popup", {false, 3, false, 1.0}, true, false},
      {"reported external, elsewhere", {true, 0, false, 1.0}, false, true},
  };
  for (const OnOwnWindow& c : onOwnWindow) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forwardsPointerPress(c.press, 7, std::nullopt, c.underOwnWindow), c.forwarded);
  }
  // Input reported as another application's: a key reaches the active window wherever the pointer
  // rests (it ends a hand-off kept since the click on the tray icon), a press lands under the pointer.
  struct Interaction {
    const char* name;
    InputEventType input;
    bool underOwnWindow;
    bool external;
  };
  const Interaction interactions[] = {
      {"a key, the pointer resting on the tray icon", InputEventType::keyDown, true, true},
      {"a key, the pointer elsewhere", InputEventType::keyDown, false, true},
      {"a press on the tray icon or popup", InputEventType::leftMouseDown, true, false},
      {"a press elsewhere", InputEventType::rightMouseDown, false, true},
  };
  for (const Interaction& c : interactions) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(countsAsExternalInteraction(c.input, c.underOwnWindow), c.external);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forwardsPointerPress(c.press, c.popupWindow, c.buttonWindow), c.forwarded);
  }
}

}  // namespace
}  // namespace glossweave
