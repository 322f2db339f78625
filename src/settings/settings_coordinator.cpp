/*
 * Turns the settings window's events into one consistent state. Each public entry writes the page,
 * provider or visibility flags inside an Update, then derives from them which provider is visible
 * and, except in setProvider(), whether the permission timer runs. The reconcile steps read those
 * flags, so they have to come after the writes. Permission checks run as tasks whose answers
 * return through applyPermission(), where the generation number tells a current answer from a
 * stale one.
 */
#include "settings/settings_coordinator.h"

#include <algorithm>

namespace glossweave {

bool isSettingsProviderTab(ProviderKind kind) {
  return std::ranges::find(kSettingsProviderTabs, kind) != kSettingsProviderTabs.end();
}

SettingsCoordinator::SettingsCoordinator(UserDefaults* preferences, Executor& executor,
                                         PermissionCheck checkPermission)
    : checkPermission_(std::move(checkPermission)), preferences_(preferences), executor_(executor) {}

void SettingsCoordinator::open(ProviderKind defaultProvider) {
  Update update = beginUpdate();
  setProperty(isVisible_, true);
  // The default provider counts for the first opening alone; a reopened window keeps the tab
  // chosen last. A default that has no tab falls back to chatGPT.
  if (!hasOpened_) {
    setProperty(selectedProvider_,
                isSettingsProviderTab(defaultProvider) ? defaultProvider : ProviderKind::chatGPT);
  }
  refreshPermission();
  if (preferences_) preferences_->setValue(kPresentedKey, true);
  if (!hasOpened_) {
    hasOpened_ = true;
    std::optional<SettingsPage> restored;
    if (preferences_) {
      if (const std::optional<std::string> stored = preferences_->string(kSelectedPageKey)) {
        // The older names of the first two pages.
        if (*stored == "gettingStarted") {
          restored = SettingsPage::introduction;
        } else if (*stored == "account") {
          restored = SettingsPage::translation;
        } else {
          restored = fromRawValue<SettingsPage>(*stored);
        }
      }
    }
    if (restored) {
      setProperty(page_, *restored);
      // Written back so that an older name is replaced: a stored "account" becomes "translation"
      // here. A restored page implies that preferences_ is not null.
      preferences_->setValue(kSelectedPageKey, std::string(rawValue(*restored)));
    } else {
      setProperty(page_, SettingsPage::introduction);
    }
  }
  reconcileProviderVisibility();
  reconcilePermissionFollow();
}

void SettingsCoordinator::select(SettingsPage page, std::optional<ProviderKind> provider) {
  Update update = beginUpdate();
  if (provider && isSettingsProviderTab(*provider)) setProperty(selectedProvider_, *provider);
  if (page != page_) {
    setProperty(page_, page);
    if (preferences_) preferences_->setValue(kSelectedPageKey, std::string(rawValue(page)));
  }
  refreshPermission();
  reconcileProviderVisibility();
  reconcilePermissionFollow();
}

void SettingsCoordinator::setProvider(ProviderKind kind) {
  if (!isSettingsProviderTab(kind) || kind == selectedProvider_) return;
  Update update = beginUpdate();
  setProperty(selectedProvider_, kind);
  reconcileProviderVisibility();
}

void SettingsCoordinator::windowVisibilityChanged(bool visible) {
  Update update = beginUpdate();
  // A report of "visible" while the window is not open counts as hidden, so a late report after
  // markClosed() starts nothing again.
  setProperty(isWindowVisible_, visible && isVisible_);
  reconcileProviderVisibility();
  reconcilePermissionFollow();
}

void SettingsCoordinator::markClosed() {
  Update update = beginUpdate();
  setProperty(isVisible_, false);
  setProperty(isWindowVisible_, false);
  reconcileProviderVisibility();
  reconcilePermissionFollow();
}

void SettingsCoordinator::reconcilePermissionFollow() {
  const bool wanted = isVisible_ && isWindowVisible_ && page_ == SettingsPage::permissions;
  if (!wanted) {
    permissionFollow_.cancel();
    return;
  }
  // A timer already under way keeps its time; switching pages or tabs does not push the next check
  // back.
  if (permissionFollow_.isPending()) return;
  permissionFollow_ = executor_.postAfter(permissionFollowInterval, [this, alive = guard_.token()] {
    if (!alive) return;
    refreshPermission();
    // Arms the next round, so the chain ends by itself once the page is left. This needs a handle
    // that is no longer pending while its callback runs.
    reconcilePermissionFollow();
  });
}

void SettingsCoordinator::refreshPermission() {
  // Makes earlier checks stale: with 4 and 5 both under way, the answer to 4 finds 5 here and is
  // dropped.
  const std::uint64_t generation = ++permissionGeneration_;
  if (!checkPermission_) {
    setProperty(permissionGranted_, false);
    return;
  }
  spawn(executor_, applyPermission(checkPermission_(), generation, guard_.token()));
}

Task<void> SettingsCoordinator::applyPermission(Task<bool> check, std::uint64_t generation, WeakToken alive) {
  bool granted = false;
  try {
    granted = co_await std::move(check);
  } catch (...) {
    granted = false;
  }
  // The coordinator may be gone, or a newer check may have started meanwhile.
  if (!alive || generation != permissionGeneration_) co_return;
  Update update = beginUpdate();
  if (problemSource_) setProperty(permissionProblem_, problemSource_());
  if (switchSource_) setProperty(permissionSwitchOn_, switchSource_());
  setProperty(permissionGranted_, granted);
}

void SettingsCoordinator::reconcileProviderVisibility() {
  const std::optional<ProviderKind> wanted =
      isVisible_ && isWindowVisible_ && page_ == SettingsPage::translation ? std::optional(selectedProvider_)
                                                                           : std::nullopt;
  // A second markClosed() finds nullopt on both sides and does not call the callback again.
  if (wanted == visibleProvider_) return;
  setProperty(visibleProvider_, wanted);
  if (onVisibleProviderChange_) onVisibleProviderChange_(wanted);
}

}  // namespace glossweave
