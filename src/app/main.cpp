// The glossweave program: one per user, a tray icon and its popup, ended in order by Quit, SIGTERM
// or SIGINT.

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/app_composition.h"
#include "app/app_menus.h"
#include "app/interface_language.h"
#include "app/locale_watcher.h"
#include "app/service_environment.h"
#include "app/settings_window_adapter.h"
#include "app/signal_relay.h"
#include "app/single_instance.h"
#include "app/window_adapters.h"
#include "connections/user_defaults.h"
#include "platform/linux/linux_desktop.h"
#include "popup/desktop_settings.h"
#include "popup/qt_executor.h"

using namespace glossweave;

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Glossweave"));
  QApplication::setDesktopFileName(QStringLiteral("glossweave"));
  // A tray program: closing its last window never quits it.
  QApplication::setQuitOnLastWindowClosed(false);

  const std::optional<SingleInstanceLock> instance = SingleInstanceLock::acquire();
  if (!instance) return 0;  // another Glossweave of this user runs already

  auto services = ServiceEnvironment::read([](const char* name) { return std::getenv(name); });
  if (!services) {
    std::fprintf(stderr, "glossweave: %s\n", services.error().c_str());
    return 2;
  }

  QtExecutor main;
  auto desktop = LinuxDesktop::connect(main);
  if (!desktop) {
    QMessageBox::critical(nullptr, QStringLiteral("Glossweave"), QString::fromStdString(desktop.error()));
    return 1;
  }
  Platform platform = (*desktop)->platform();
  LinuxDesktop* linuxDesktop = desktop->get();

  FileUserDefaults defaults(FileUserDefaults::standardFile());
  std::unique_ptr<AppComposition> composition;
  std::optional<AppMenus> menus;

  LocaleWatcher localeWatcher([&composition] {
    if (composition) composition->delegate().systemLocaleChanged();
  });
  AppLanguageStore languageStore(&defaults, [&localeWatcher] { return localeWatcher.preferredLanguages(); });
  StoredInterfaceLanguage language(languageStore);
  QtSettingsWindow settingsWindow(
      main, {.defaults = &defaults,
             .language = &languageStore,
             .openURL = [&composition](const std::string& url) { composition->openURL()(url); },
             .actions = [&menus] { return menus ? menus->actions() : std::vector<QAction*>{}; }});

  AppComposition::Options options;
  options.services = *services;
  options.defaults = &defaults;
  options.settingsWindow = &settingsWindow;
  options.language = &language;
  options.preferredLanguages = [&localeWatcher] { return localeWatcher.preferredLanguages(); };
  AppDelegate::Factories& factories = options.factories;
  factories.interactionMonitor = [platform] {
    return std::make_unique<SelectionInteractionMonitor>(platform.input, platform.screens);
  };
  factories.activityMonitor = [platform, &main] {
    return std::make_unique<ApplicationActivityMonitor>(platform.workspace, main);
  };
  factories.statusItem = [&main,
                          linuxDesktop](StatusItemCallbacks callbacks) -> std::unique_ptr<StatusItemPort> {
    return std::make_unique<QtStatusItem>(
        main, std::move(callbacks), [linuxDesktop](bool began) { linuxDesktop->notifyMenuTracking(began); });
  };
  factories.popup = [&main, &composition](PopupCallbacks) -> std::unique_ptr<PopupPresenter> {
    // The window reports into the session itself; the delegate's callbacks are for other presenters.
    AppDelegate& delegate = composition->delegate();
    ProviderCoordinator& providers = composition->providers();
    SessionPopupWindow::Options popup;
    popup.connection.openSettings = [&delegate](ProviderKind kind) { delegate.showProviderSettings(kind); };
    popup.connection.dismissPlanNotice = [&providers] { providers.acknowledgePlanUsage(); };
    popup.connection.openUsage = [&providers, &composition](ProviderKind kind) {
      if (auto descriptor = providers.registry().descriptor(kind); descriptor && descriptor->usageURL)
        composition->openURL()(*descriptor->usageURL);
    };
    popup.activity = [&delegate] { return delegate.activitySnapshot(); };
    popup.statusAnchor = [&delegate]() -> std::optional<PopupAnchor> {
      return delegate.statusItem() ? delegate.statusItem()->popupAnchor() : std::nullopt;
    };
    const DesktopSettings desktop = DesktopSettings::system();
    popup.reducedMotion = desktop.reducedMotion && desktop.reducedMotion();
    popup.reducedTransparency = desktop.reducedTransparency && desktop.reducedTransparency();
    popup.desktop = desktop;  // followed while the program runs
    return std::make_unique<SessionPopupPresenter>(main, delegate.session(), std::move(popup));
  };
  factories.makeApplicationMenu = [&menus, &composition] {
    menus.emplace(AppMenus::Actions{
        .showSettings = [&composition] { composition->delegate().showSettings(); },
        .hide =
            [] {
              if (QWidget* window = QApplication::activeWindow()) window->hide();
            },
        .quit = [] { QApplication::quit(); },
    });
  };
  factories.refreshMenus = [&menus] {
    if (menus) menus->refresh();
  };
  factories.quit = [] { QApplication::quit(); };

  composition = std::make_unique<AppComposition>(main, platform, std::move(options));
  settingsWindow.setProviders(&composition->providers());
  SignalRelay signalRelay([](int) { QApplication::quit(); });

  main.post([&composition] { composition->delegate().applicationDidFinishLaunching(); });
  QApplication::exec();

  composition->delegate().applicationWillTerminate();
  settingsWindow.destroyWindow();
  composition.reset();
  menus.reset();
  desktop->reset();
  return 0;
}
