#pragma once

// The settings subsystem's window behind the delegate's SettingsWindowSeam. It owns the settings state
// (SettingsCoordinator) for the program's whole life and makes the window on the first show; closing
// the window forgets its page, drops the window and its artwork, and the next show makes a new one.
// The window's notice line shows the notice it was opened with and, while they last, the problems of
// the user defaults (a settings file that could not be read, a change that could not be saved).

#include <QAction>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_ports.h"
#include "base/executor.h"
#include "connections/user_defaults.h"
#include "settings/app_language_store.h"
#include "settings/app_updater.h"
#include "settings/settings_coordinator.h"
#include "settings/settings_window.h"

namespace glossweave {

class ProviderCoordinator;

class QtSettingsWindow final : public SettingsWindowSeam {
 public:
  struct Dependencies {
    UserDefaults* defaults = nullptr;
    AppLanguageStore* language = nullptr;
    // Opens a page in the browser.
    std::function<void(const std::string&)> openURL;
    // The application's actions with their shortcuts (Ctrl+, Ctrl+Q, the editing keys).
    std::function<std::vector<QAction*>()> actions;
    // Whether accessibility is on for this program; empty: the desktop's switch alone. The program
    // passes its own view, which is also off when the accessibility bus cannot be reached.
    SettingsCoordinator::PermissionCheck checkAccessibility;
    // Why accessibility is off whatever the switch says (a localization key), if it is; asked with
    // every accessibility check.
    std::function<std::optional<std::string>()> accessibilityProblem;
    // Whether the desktop's switch is on, read with the problem: while it is, the permissions page
    // does not send the user to it. Empty: the page always offers it.
    std::function<bool()> accessibilitySwitchOn;
    // The permissions page's button: the same action as the popup's (AppDelegate::openPermissionSettings).
    std::function<void()> openPermissionSettings;
  };

  QtSettingsWindow(Executor& main, Dependencies dependencies);
  ~QtSettingsWindow() override;

  // The provider coordinator is made after this seam is handed to the delegate; set it before launch.
  void setProviders(ProviderCoordinator* providers) { providers_ = providers; }

  void show(ProviderKind defaultProvider, std::optional<ProviderKind> provider,
            std::optional<std::string> notice) override;
  void showPage(ProviderKind defaultProvider, SettingsPage page, std::optional<std::string> notice) override;
  void withdrawNotice(const std::string& notice) override;
  // A window made for another updater is dropped (the next show makes one for this).
  void setUpdater(AppUpdater* updater) override;
  void close() override;
  bool isOpen() const override { return !window_.isNull() && coordinator_.isVisible(); }
  // The window follows the language store's revision by itself.
  void refreshLocalizedPresentation() override {}
  void markClosed() override { coordinator_.markClosed(); }

  // The program ends: the window goes now, before the providers it shows.
  void destroyWindow();

  SettingsCoordinator& coordinator() { return coordinator_; }
  // The window while it exists (tests, pictures).
  SettingsWindow* window() const;

 private:
  void make();
  void present(std::optional<std::string> notice, std::optional<SettingsPage> page = std::nullopt);
  void windowClosed();
  void showNotices();

  Executor& main_;
  Dependencies dependencies_;
  ProviderCoordinator* providers_ = nullptr;
  SettingsCoordinator coordinator_;
  AppUpdater* updater_ = nullptr;
  QPointer<QWidget> window_;
  // The notice the window was opened with; one opened with a page shows on that page alone.
  std::optional<SettingsNotice> notice_;
  Subscription defaultsProblems_;
};

}  // namespace glossweave
