#pragma once

// The application delegate: the one place that wires the subsystems together. It holds the
// long-lived objects it is given or makes, installs every callback between them, runs the launch
// sequence, carries the session's popup effects to the popup window, opens the settings window and
// stops the subsystems in a fixed order at the end. It decides nothing about captures,
// conversations or connections: each closure turns one subsystem's event into another's operation.
//
// Main executor only. Every closure installed on another object holds the delegate through a weak
// guard and does nothing (or answers the neutral value) once the delegate is gone.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/app_ports.h"
#include "base/executor.h"
#include "base/weak_guard.h"
#include "connections/provider_coordinator.h"
#include "connections/user_defaults.h"
#include "selection/accessibility_selection_monitor.h"
#include "selection/application_activity_monitor.h"
#include "selection/selection_interaction_monitor.h"
#include "session/app_session_store.h"
#include "settings/app_updater.h"
#include "settings/settings_page.h"

namespace glossweave {

// Opens the desktop's accessibility settings, then calls `answer` on the main executor with whether
// something opened. Returns at once.
using PermissionSettingsOpener = std::function<void(std::function<void(bool opened)> answer)>;

class AppDelegate {
 public:
  static constexpr std::string_view kGettingStartedKey = "settings.hasPresentedGettingStarted";
  static constexpr std::string_view kPlanAcknowledgedKey = "hasAcknowledgedChatGPTPlanUsage";

  // What the delegate is built over.
  struct Collaborators {
    ProviderCoordinator* providers = nullptr;
    InterfaceLanguage* language = nullptr;
    std::shared_ptr<SelectionReading> selectionReader;
    SelectionAvailabilityMonitoring* selectionMonitor = nullptr;
    // Absent in the application: the activity monitor's snapshot is used.
    AppSessionStore::ActivityProvider activityProvider;
    Duration readingNoticeDelay = AppSessionStore::kReadingNoticeDelay;
    // Opens the desktop's accessibility settings (both the popup's button and the settings window's
    // use it) without waiting on another program; calls its argument on the main executor with false
    // when nothing could be opened.
    PermissionSettingsOpener openPermissionSettings;
    // The settings' user defaults; without them the first-run window never opens by itself.
    UserDefaults* settingsPreferences = nullptr;
    SettingsWindowSeam* settingsWindow = nullptr;
  };

  // How the objects of the launch sequence and the windows are made.
  struct Factories {
    std::function<std::unique_ptr<SelectionInteractionMonitor>()> interactionMonitor;
    std::function<std::unique_ptr<ApplicationActivityMonitor>()> activityMonitor;
    std::function<std::unique_ptr<StatusItemPort>(StatusItemCallbacks)> statusItem;
    // Makes the popup window (on the first show effect).
    std::function<std::unique_ptr<PopupPresenter>()> popup;
    // Builds the application and Edit menus (the shortcuts of the settings window).
    std::function<void()> makeApplicationMenu;
    // Re-titles the menus after a language change.
    std::function<void()> refreshMenus;
    // Opens a web page in the default browser.
    std::function<void(const std::string&)> openURL;
    // Ends the main loop (which then runs the shut-down).
    std::function<void()> quit;
    // Brings this application to the front before the settings window shows.
    std::function<void()> activate;
    // Makes the self-update control over the session's busy test and its observation (none: no
    // updater, the update entry does nothing).
    std::function<std::unique_ptr<AppUpdater>(std::function<bool()> isBusy,
                                              UpdateRelaunchGate::BusyObservation observeBusy)>
        updater;
    // Notes each step of construction, launch and shut-down (tests).
    std::function<void(std::string_view)> trace;
  };

  AppDelegate(Executor& main, Collaborators collaborators, Factories factories);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  bool applicationShouldHandleReopen() const { return false; }
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }

  // Menu actions.
  void showSettings() { showProviderSettings(std::nullopt); }
  // Another start of the program on these settings: it ends at once, and this one shows its settings
  // window (with the "no tray" line when there is no icon to reach it by).
  void anotherStartRequested();
  void checkForUpdates();
  // The one action of the popup's and the settings window's accessibility buttons.
  void openPermissionSettings();
  AppUpdater* updater() const { return updater_.get(); }
  void quit();
  void showProviderSettings(std::optional<ProviderKind> kind,
                            std::optional<std::string> notice = std::nullopt);
  void refreshLocalizedPresentation();
  // The system locale changed.
  void systemLocaleChanged();

  AppSessionStore& session() { return *session_; }
  bool hasLaunched() const { return hasLaunched_; }
  StatusItemPort* statusItem() const { return statusItemController_.get(); }
  PopupPresenter* popupController() const { return popupController_.get(); }
  SelectionInteractionMonitor* interactionMonitor() const { return interactionMonitor_.get(); }
  ApplicationActivityMonitor* activityMonitor() const { return activityMonitor_.get(); }
  ApplicationActivitySnapshot activitySnapshot();

  // The session's popup effect, carried out.
  void apply(const PopupEffect& effect, const std::optional<PopupAnchor>& invocationAnchor);
  // A mouse press reported by the interaction monitor.
  void pointerDown(const PointerInteraction& press);

 private:
  void trace(std::string_view step) const {
    if (factories_.trace) factories_.trace(step);
  }
  void bindSessionEffects();
  void makeUpdater();
  // The tray menu's update entry from the updater's state (hidden without a running updater).
  void refreshUpdateMenu();
  void showSettingsPage(SettingsPage page, std::optional<std::string> notice = std::nullopt);
  // Follows what the session's busy test reads: the session, its contexts, their conversations and the
  // provider connections; `workChanged_` tells the updater of any change.
  void watchWork();
  void bindSystemCallbacks();
  void observeSelectionAvailability(const ApplicationActivitySnapshot& snapshot);
  void makeStatusItem();
  void hideSequence(const char* reason);
  bool isPointerOnOwnWindow() const;
  PopupPresenter& popup();
  std::unique_ptr<PopupPresenter> makePopupController();
  // A new problem of the user defaults (a change that could not be saved) opens the settings window,
  // whose notice line says what happened; the same problem again does not.
  void defaultsProblemsChanged();
  // While the settings window says that the tray icon cannot be shown, looks once a second whether a
  // tray host came (a panel started after the program) and then takes the line away.
  void followTheTray();

  Executor& main_;
  ProviderCoordinator& providers_;
  InterfaceLanguage& language_;
  std::unique_ptr<AppSessionStore> session_;
  SettingsWindowSeam* settings_;
  UserDefaults* settingsPreferences_;
  // The problems of the settings' user defaults the user was last shown (see defaultsProblemsChanged).
  std::vector<UserDefaultsProblem> shownDefaultsProblems_;
  Subscription defaultsProblems_;
  Factories factories_;
  std::unique_ptr<PopupPresenter> popupController_;
  bool hasLaunched_ = false;
  std::unique_ptr<SelectionInteractionMonitor> interactionMonitor_;
  std::unique_ptr<ApplicationActivityMonitor> activityMonitor_;
  std::unique_ptr<StatusItemPort> statusItemController_;
  bool localeObserved_ = false;
  SelectionAvailabilityMonitoring* selectionMonitor_;
  AppSessionStore::ActivityProvider activityProvider_;
  // Where the session's activity provider points: unknown until the delegate is complete.
  std::shared_ptr<std::function<ApplicationActivitySnapshot()>> forwardingActivity_;
  PermissionSettingsOpener openPermissionSettings_;
  ObserverList workChanged_;
  std::vector<Subscription> workWatches_;
  std::vector<Subscription> conversationWatches_;
  std::unique_ptr<AppUpdater> updater_;
  Subscription updaterWatch_;
  TimerHandle trayFollow_;
  WeakGuard guard_;  // last: dies first
};

}  // namespace glossweave
