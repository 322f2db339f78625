#pragma once

// The state of the settings window that every page reads: the page shown, the provider the provider
// page shows, whether the window is open and on screen, which provider page the user can see right now
// (only that provider's usage and catalogue are polled) and whether the desktop's accessibility is on.
// Main thread only: it lives on the main executor, where the accessibility answers are applied.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/executor.h"
#include "base/observable.h"
#include "base/task.h"
#include "base/weak_guard.h"
#include "connections/provider_kind.h"
#include "connections/user_defaults.h"
#include "settings/settings_page.h"

namespace glossweave {

// The providers offered by the settings window, in tab order. Ollama Cloud has no tab: its connection
// is only restored at launch.
inline constexpr std::array<ProviderKind, 2> kSettingsProviderTabs{ProviderKind::chatGPT,
                                                                   ProviderKind::openRouter};
bool isSettingsProviderTab(ProviderKind kind);

class SettingsCoordinator : public Observable {
 public:
  static constexpr const char* kSelectedPageKey = "settings.selectedPage";
  static constexpr const char* kPresentedKey = "settings.hasPresentedGettingStarted";

  using VisibleProviderChange = std::function<void(std::optional<ProviderKind>)>;
  // Makes one accessibility check. The check may take long (it asks another process), so it is a task:
  // it runs on the main executor and does its waiting elsewhere, with a deadline of its own.
  using PermissionCheck = std::function<Task<bool>()>;

  // `preferences` may be null (then nothing is stored or restored). `executor` is the main executor the
  // coordinator lives on. `checkPermission` is the accessibility test; it is not called here, only by
  // refreshPermission().
  SettingsCoordinator(UserDefaults* preferences, Executor& executor, PermissionCheck checkPermission);

  SettingsPage page() const { return page_; }
  ProviderKind provider() const { return selectedProvider_; }
  bool isVisible() const { return isVisible_; }
  bool isWindowVisible() const { return isWindowVisible_; }
  std::optional<ProviderKind> visibleProvider() const { return visibleProvider_; }
  bool permissionGranted() const { return permissionGranted_; }
  // Why accessibility is off for this run whatever the desktop's switch says, as a localization key
  // the permissions page shows; none when the switch decides.
  const std::optional<std::string>& permissionProblem() const { return permissionProblem_; }
  void setPermissionProblem(std::optional<std::string> key) { permissionProblem_ = std::move(key); }
  // Whether the desktop's switch is on (as last read with the problem); false when unknown.
  bool permissionSwitchOn() const { return permissionSwitchOn_; }
  // Where the problem, and whether the desktop's switch is on, are read again with every
  // accessibility check (either can change during a run). Read here only once there is an answer.
  void setPermissionProblemSource(std::function<std::optional<std::string>()> source,
                                  std::function<bool()> switchOn = {}) {
    problemSource_ = std::move(source);
    switchSource_ = std::move(switchOn);
    if (problemSource_) permissionProblem_ = problemSource_();
  }
  UserDefaults* preferences() const { return preferences_; }

  // Called after every change of the visible provider, once per change.
  void setOnVisibleProviderChange(VisibleProviderChange callback) {
    onVisibleProviderChange_ = std::move(callback);
  }

  // The window is being shown; `defaultProvider` is the connection store's default provider.
  void open(ProviderKind defaultProvider);
  // Shows a page and, when given and offered, chooses the provider page's provider.
  void select(SettingsPage page, std::optional<ProviderKind> provider = std::nullopt);
  // The provider page's tabs: a kind that is not offered, or the one shown, changes nothing.
  void setProvider(ProviderKind kind);
  // The window's report of whether it is on screen.
  void windowVisibilityChanged(bool visible);
  // The window was closed or the application is terminating.
  void markClosed();
  // Starts a new accessibility check; `permissionGranted` keeps its value until the answer arrives.
  // Only the answer of the latest check is applied: an older check answering late is dropped. A check
  // that fails counts as "not granted".
  void refreshPermission();
  // While the permissions page is shown, accessibility is checked again this often, so that the page
  // follows a change no event reports (the accessibility helper giving up, or starting again).
  static constexpr Duration permissionFollowInterval = std::chrono::seconds(2);

 private:
  void reconcileProviderVisibility();
  // Starts or stops checking again while the permissions page is shown.
  void reconcilePermissionFollow();
  Task<void> applyPermission(Task<bool> check, std::uint64_t generation, WeakToken alive);

  SettingsPage page_ = SettingsPage::introduction;
  ProviderKind selectedProvider_ = ProviderKind::chatGPT;
  bool isVisible_ = false;
  bool isWindowVisible_ = false;
  std::optional<ProviderKind> visibleProvider_;
  VisibleProviderChange onVisibleProviderChange_;
  bool permissionGranted_ = false;
  std::optional<std::string> permissionProblem_;
  std::function<std::optional<std::string>()> problemSource_;
  std::function<bool()> switchSource_;
  bool permissionSwitchOn_ = false;
  PermissionCheck checkPermission_;
  std::uint64_t permissionGeneration_ = 0;
  TimerHandle permissionFollow_;
  UserDefaults* preferences_;
  Executor& executor_;
  bool hasOpened_ = false;
  WeakGuard guard_;  // last: dies first, so late answers find it gone
};

}  // namespace glossweave
