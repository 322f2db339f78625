#pragma once

// The seams between the application delegate and the windows it drives. The delegate decides when
// to show, hide, re-title or open something; these say how. Each has a Qt implementation in this
// library (the settings window and the interface-language store over the settings subsystem's) and a
// recording fake in the tests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connections/provider_kind.h"
#include "session/popup_values.h"
#include "settings/settings_page.h"

namespace glossweave {
class AppUpdater;
}

namespace glossweave {

// The tray icon as the delegate uses it.
// The tray menu's update entry as the updater's state makes it, the same state the updates page shows.
struct UpdateMenuEntry {
  // Only while an updater runs: without one (the package-managed program) the updates page has no
  // check button either, and says that the package manager updates the program.
  bool visible = false;
  // Exactly while the updater can check.
  bool enabled = false;
  std::string title;
  friend bool operator==(const UpdateMenuEntry&, const UpdateMenuEntry&) = default;
};

class StatusItemPort {
 public:
  virtual ~StatusItemPort() = default;
  virtual SelectionAvailability availability() const = 0;
  // Redraws the icon towards ready or idle.
  virtual void setAvailability(SelectionAvailability availability) = 0;
  // Where a popup effect without an anchor hangs: the icon itself, when the tray reports it.
  virtual std::optional<PopupAnchor> popupAnchor() const = 0;
  virtual void refreshLocalizedPresentation() = 0;
  // Shows the update entry so; until the first call it is hidden.
  virtual void setUpdateEntry(const UpdateMenuEntry& entry) = 0;
  // The native window number of the icon's own window, while it has one.
  virtual std::optional<std::int64_t> buttonWindowNumber() const = 0;
  // Whether a tray host shows the icon.
  virtual bool isShown() const = 0;
  // Whether the pointer lies on the icon now.
  virtual bool isUnderPointer() const { return false; }
};

// What the tray icon reports to the delegate.
struct StatusItemCallbacks {
  std::function<void(const PopupAnchor&)> onReadSelection;
  std::function<void()> onMenuOpening;
  std::function<void(const PopupAnchor&)> onReopen;
  std::function<void()> onSettings;
  std::function<void()> onUpdate;
  std::function<void()> onQuit;
};

// The popup window under the ticket protocol. It reports into the session itself and decides itself,
// when a ticket is about to be displayed, whether the session still accepts it.
class PopupPresenter {
 public:
  virtual ~PopupPresenter() = default;
  // Shows the ticket one turn of the event loop later if it is still current then, hanging from
  // `anchor`, else from the tray icon as it is at that moment.
  virtual void show(const PopupPresentationTicket& ticket, const std::optional<PopupAnchor>& anchor) = 0;
  virtual void hide(const char* reason) = 0;
  // The native window number of the popup panel.
  virtual std::optional<std::int64_t> windowNumber() const = 0;
  // Whether the pointer lies on the visible popup now.
  virtual bool isUnderPointer() const { return false; }
  // The interface language changed: every text again, in the language's direction.
  virtual void refreshLocalizedPresentation() {}
};

// The settings window and its state (the settings coordinator), as the delegate drives them
// (QtSettingsWindow in the program).
class SettingsWindowSeam {
 public:
  virtual ~SettingsWindowSeam() = default;
  // Opens (or brings to the front) the window on the default provider's page, or on `provider`'s.
  // `notice` is the localization key of a line shown at the top of the window (for example that the
  // tray icon cannot be shown); the line follows the interface language.
  virtual void show(ProviderKind defaultProvider, std::optional<ProviderKind> provider,
                    std::optional<std::string> notice) = 0;
  // The same on `page`.
  virtual void showPage(ProviderKind defaultProvider, SettingsPage page,
                        std::optional<std::string> notice) = 0;
  // Takes the line `notice` away where it still shows (what it said no longer holds); the window is
  // not brought forward.
  virtual void withdrawNotice(const std::string& /*notice*/) {}
  // The updater the updates page shows (the delegate's; none before launch and at the end).
  virtual void setUpdater(AppUpdater* updater) = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  // The interface language changed: every text again.
  virtual void refreshLocalizedPresentation() = 0;
  // The window is closing or the application quits: the window's state forgets its visible page.
  virtual void markClosed() = 0;

  // Installed by the delegate.
  std::function<void(std::optional<ProviderKind>)> onVisibleProviderChange;
  std::function<void()> onActivated;
};

// A settings window that records what it was asked and shows nothing (tests).
class RecordingSettingsWindow final : public SettingsWindowSeam {
 public:
  struct Request {
    ProviderKind defaultProvider;
    std::optional<ProviderKind> provider;
    std::optional<std::string> notice;
    std::optional<SettingsPage> page;
  };
  void show(ProviderKind defaultProvider, std::optional<ProviderKind> provider,
            std::optional<std::string> notice) override {
    requests.push_back({defaultProvider, provider, std::move(notice), std::nullopt});
    open = true;
    if (onEvent) onEvent("settings.show");
  }
  void showPage(ProviderKind defaultProvider, SettingsPage page, std::optional<std::string> notice) override {
    requests.push_back({defaultProvider, std::nullopt, std::move(notice), page});
    open = true;
    if (onEvent) onEvent("settings.show");
  }
  void withdrawNotice(const std::string& notice) override { withdrawn.push_back(notice); }
  void setUpdater(AppUpdater* given) override { updater = given; }
  void close() override {
    open = false;
    if (onEvent) onEvent("settings.close");
  }
  bool isOpen() const override { return open; }
  void refreshLocalizedPresentation() override {
    ++retitles;
    if (onEvent) onEvent("settings.refreshLocalizedPresentation");
  }
  void markClosed() override {
    open = false;
    if (onEvent) onEvent("settings.markClosed");
  }

  std::vector<Request> requests;
  AppUpdater* updater = nullptr;
  bool open = false;
  int retitles = 0;
  std::vector<std::string> withdrawn;
  std::function<void(const char*)> onEvent;
};

// The interface-language store as the delegate uses it (StoredInterfaceLanguage in the program).
class InterfaceLanguage {
 public:
  virtual ~InterfaceLanguage() = default;
  // The system's locale changed: re-resolve when the system language is followed.
  virtual void refreshSystemLanguage() = 0;
  // Called after every effective change of the interface language.
  std::function<void()> onChange;
};

}  // namespace glossweave
