#pragma once

// The settings window: a sidebar with the brand mark, the product name and one button per page, and a
// detail column with the page title and the page in a scroll view. It follows the interface language
// (texts, locale and writing direction), tells the settings state whether it is open and on screen,
// and checks the accessibility state again whenever the application becomes active.

#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/observable.h"
#include "settings/app_language_store.h"
#include "settings/app_updater.h"
#include "settings/settings_actions.h"
#include "settings/settings_coordinator.h"
#include "widgets/desktop_settings.h"

namespace glossweave {

class ProviderCoordinator;
class SettingsPageView;

// One line of the window's notice: a localization key and the texts its placeholders take (a file's
// path), so that the line follows the interface language. A notice about one page (accessibility
// settings that could not be opened) shows only while that page is shown.
struct SettingsNotice {
  std::string key;
  std::vector<std::string> arguments;
  std::optional<SettingsPage> page = std::nullopt;

  std::string text() const;
  bool operator==(const SettingsNotice&) const = default;
};

class SettingsWindow : public QWidget {
  Q_OBJECT

 public:
  // `providers` and `updater` may be null (the translation page then shows nothing, the updates page
  // only the version).
  SettingsWindow(Executor& executor, SettingsCoordinator& settings, AppLanguageStore& language,
                 AppUpdater* updater, ProviderCoordinator* providers, SettingsActions actions,
                 QWidget* parent = nullptr);
  ~SettingsWindow() override;

  // The window's events, as the application binds them.
  std::function<void()> onActivated;
  std::function<void()> onClose;
  std::function<void(bool)> onVisibilityChange;

  void present();
  // A line at the top of the window for what no page shows (that the tray icon cannot be shown), by
  // its localization key; none hides it.
  void setNotice(std::optional<std::string> key);
  // Several lines, one per notice; none hides the line.
  void setNotices(std::vector<SettingsNotice> notices);
  QLabel* noticeLine() const { return notice_; }

  // What the desktop says about motion and transparency (the system's own by default). A change
  // redraws the sidebar; motion is read again at each animation.
  void setDesktopSettings(DesktopSettings desktop);
  bool reducesMotion() const { return desktop_.reducedMotion && desktop_.reducedMotion(); }
  bool reducesTransparency() const { return desktop_.reducedTransparency && desktop_.reducedTransparency(); }

  // Where the window's frame is kept between openings (in the settings' user defaults).
  static constexpr const char* kFrameKey = "Glossweave.Settings.Compact";
  // The page widget shown now (tests).
  QWidget* currentPage() const { return page_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuildAll();
  void relocalize();
  void markSelectedPage();
  void paintSidebar();
  void showPage();
  void reportVisibility();
  void restoreFrame();
  void saveFrame();

  Executor& executor_;
  SettingsCoordinator& settings_;
  AppLanguageStore& language_;
  AppUpdater* updater_;
  ProviderCoordinator* providers_;
  SettingsActions actions_;
  DesktopSettings desktop_;
  QWidget* sidebar_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* notice_ = nullptr;
  std::vector<SettingsNotice> notices_;
  QScrollArea* scroll_ = nullptr;
  QPointer<QWidget> page_;
  SettingsPage shownPage_ = SettingsPage::introduction;
  std::uint64_t shownRevision_ = 0;
  std::vector<Subscription> subscriptions_;
};

// The sidebar's background over the window's palette. With reduced transparency it is the opaque window
// colour; otherwise the desktop has no translucent material for it, so a frosted tint stands in: the
// window colour with a little of the text colour over it.
QColor settingsSidebarMaterial(const QPalette& palette, bool reduceTransparency);

// The sidebar symbol of a page, drawn as text.
QString settingsPageGlyph(SettingsPage page);

}  // namespace glossweave
