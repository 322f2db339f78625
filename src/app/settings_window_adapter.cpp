/*
 * Keeps one settings window in step with a longer-lived coordinator. Both ways of showing it first
 * set the coordinator's state, then go through present(), which makes the window if needed,
 * replaces the opening notice and brings the window up. Closing comes back through the window's
 * onClose to windowClosed(), while destroyWindow() deletes at once. Everything here that touches
 * the window first allows for there being none.
 */
#include "app/settings_window_adapter.h"

#include "settings/defaults_notice.h"
#include "settings/desktop_accessibility.h"
#include "settings/settings_artwork.h"
#include "settings/settings_window.h"
#include "widgets/desktop_settings.h"

namespace glossweave {

// coordinator_ is built from dependencies_, not from the moved-from parameter, so dependencies_
// must stay declared before it in the class.
QtSettingsWindow::QtSettingsWindow(Executor& main, Dependencies dependencies)
    : main_(main),
      dependencies_(std::move(dependencies)),
      coordinator_(dependencies_.defaults, main,
                   dependencies_.checkAccessibility
                       ? dependencies_.checkAccessibility
                       : SettingsCoordinator::PermissionCheck(
                             [] { return checkDesktopAccessibility(&systemDesktopPreferences()); })) {
  coordinator_.setPermissionProblemSource(dependencies_.accessibilityProblem,
                                          dependencies_.accessibilitySwitchOn);
  coordinator_.setOnVisibleProviderChange([this](std::optional<ProviderKind> kind) {
    if (onVisibleProviderChange) onVisibleProviderChange(kind);
  });
  if (dependencies_.defaults)
    defaultsProblems_ = dependencies_.defaults->observeProblems([this] { showNotices(); });
}

// The window holds references to coordinator_ and callbacks into this object, so it has to go
// before the members do.
QtSettingsWindow::~QtSettingsWindow() {
  destroyWindow();
}

// Deletes immediately, so it must not be called from one of the window's own events;
// windowClosed() covers that case. Harmless without a window, since deleting null does nothing.
void QtSettingsWindow::destroyWindow() {
  delete window_.data();
  window_ = nullptr;
  SettingsArtwork::clearCache();
}

// The cast holds because make() is the only place that stores a widget in window_. Null when there
// is no window.
SettingsWindow* QtSettingsWindow::window() const {
  return static_cast<SettingsWindow*>(window_.data());
}

// Needs dependencies_.language to be set, as it is dereferenced unchecked. The updater and
// providers are passed as they are at this moment, so later changes to those members do not reach
// an existing window.
void QtSettingsWindow::make() {
  SettingsActions actions;
  actions.openURL = [this](std::string url) {
    if (dependencies_.openURL) dependencies_.openURL(url);
  };
  actions.openPermissionSettings = [this] {
    if (dependencies_.openPermissionSettings) dependencies_.openPermissionSettings();
  };
  actions.close = [this] { close(); };
  auto* window = new SettingsWindow(main_, coordinator_, *dependencies_.language, updater_, providers_,
                                    std::move(actions));
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  if (dependencies_.actions)
    for (QAction* action : dependencies_.actions()) window->addAction(action);
  window->onClose = [this] { windowClosed(); };
  window->onVisibilityChange = [this](bool visible) { coordinator_.windowVisibilityChanged(visible); };
  window->onActivated = [this] {
    if (onActivated) onActivated();
  };
  window_ = window;
}

void QtSettingsWindow::show(ProviderKind defaultProvider, std::optional<ProviderKind> provider,
                            std::optional<std::string> notice) {
  coordinator_.open(defaultProvider);
  if (provider) coordinator_.select(SettingsPage::translation, provider);
  present(std::move(notice));
}

void QtSettingsWindow::showPage(ProviderKind defaultProvider, SettingsPage page,
                                std::optional<std::string> notice) {
  coordinator_.open(defaultProvider);
  coordinator_.select(page);
  present(std::move(notice), page);
}

void QtSettingsWindow::withdrawNotice(const std::string& notice) {
  if (!notice_ || notice_->key != notice) return;
  notice_.reset();
  showNotices();
}

// The old notice is dropped even when no new one is given, so a notice never outlives the opening
// it belonged to.
void QtSettingsWindow::present(std::optional<std::string> notice, std::optional<SettingsPage> page) {
  if (!window_) make();
  notice_.reset();
  if (notice) notice_ = SettingsNotice{std::move(*notice), {}, page};
  showNotices();
  window()->present();
}

// Rebuilds the whole list each time, opening notice first, then the current defaults problems. A
// problem reported while no window exists is not lost: present() calls this again after making
// one.
void QtSettingsWindow::showNotices() {
  if (!window_) return;
  std::vector<SettingsNotice> notices;
  if (notice_) notices.push_back(*notice_);
  if (dependencies_.defaults)
    for (const UserDefaultsProblem& problem : dependencies_.defaults->problems())
      notices.push_back(userDefaultsNotice(problem));
  window()->setNotices(std::move(notices));
}

void QtSettingsWindow::setUpdater(AppUpdater* updater) {
  if (updater == updater_) return;
  updater_ = updater;
  if (!window_) return;
  coordinator_.markClosed();
  destroyWindow();
}

void QtSettingsWindow::close() {
  if (window_) window_->close();
}

void QtSettingsWindow::windowClosed() {
  coordinator_.markClosed();
  // The window is inside its own close event: it goes on the next turn of the loop.
  if (window_) window_->deleteLater();
  // Cleared now although the widget lives until the loop turns: a show() in between then makes a
  // fresh window instead of reusing one about to be deleted.
  window_ = nullptr;
  SettingsArtwork::clearCache();
}

}  // namespace glossweave
