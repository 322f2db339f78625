// The glossweave program: one per settings folder, a tray icon and its popup, ended in order by Quit, SIGTERM
// or SIGINT.

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_composition.h"
#include "app/app_menus.h"
#include "app/interface_language.h"
#include "app/locale_watcher.h"
#include "app/service_environment.h"
#include "app/settings_window_adapter.h"
#include "app/signal_relay.h"
#include "app/single_instance.h"
#include "app/window_adapters.h"
#include "auth/keychain/gw_keychain.h"
#include "base/task.h"
#include "connections/user_defaults.h"
#include "platform/linux/accessibility_bus.h"
#include "platform/linux/linux_desktop.h"
#include "widgets/accessible_menus.h"
#include "widgets/desktop_settings.h"
#include "widgets/qt_executor.h"

using namespace glossweave;

namespace {

// The settings' accessibility state as the program sees it: the desktop's switch, and a reachable
// accessibility bus. Asked on a worker, since both questions go to other processes (and the helper's
// first answer is waited for there). The worker's callable shares what it reads with the desktop: a
// quit destroys the desktop without waiting for it.
Task<bool> checkAccessibility(std::function<bool()> check) {
  auto work = onWorker(std::move(check));
  co_return co_await work;
}

// Qt's GTK platform theme (Qt loads it on GNOME and Xfce sessions) starts GTK inside the program,
// and GTK would put the program on the accessibility bus a second time: an empty application beside
// Qt's, whose walk by a screen reader fills standard error with GTK's criticals. GTK's bridge is kept
// off while the application is made (the theme starts GTK then), and the environment is given back
// as it was, so that what the program starts (the browser) inherits it unchanged.
class GtkAccessibilityBridgeOff {
 public:
  GtkAccessibilityBridgeOff() {
    if (const char* value = std::getenv(kName)) saved_ = value;
    ::setenv(kName, "1", 1);
  }
  void restore() {
    if (saved_)
      ::setenv(kName, saved_->c_str(), 1);
    else
      ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "NO_AT_BRIDGE";
  std::optional<std::string> saved_;
};

// Qt's accessibility bridge connects to the accessibility bus on the interface thread, the first time
// anything asks whether accessibility is on (before the first window shows), and a bus that does not
// answer (a login under load, a stalled bus daemon) holds that connection, and with it the whole
// interface, for as long as libdbus waits. A bus that does not greet a client within a moment is kept
// from Qt for this run: Qt makes its bridge while given an address that fails at once, and the
// environment is then given back as it was, so that the accessibility helper (which waits for the bus
// on its own thread) and what the program starts inherit it unchanged.
class QtAccessibilityBridgeGate {
 public:
  QtAccessibilityBridgeGate() {
    const auto deadline = std::chrono::steady_clock::now() + kGreeting;
    const std::optional<std::string> address = linux_desktop::accessibilityBusAddress(nullptr, kGreeting);
    if (!address || linux_desktop::busGreetsBefore(*address, deadline)) return;
    kept_ = true;
    if (const char* value = std::getenv(kName)) saved_ = value;
    ::setenv(kName, "unix:path=/dev/null", 1);
  }
  // Whether the program's own windows were kept off the accessibility bus for this run.
  bool kept() const { return kept_; }
  // Once the application is made: Qt makes its bridge now, under the address above.
  void restore() {
    if (!kept_) return;
    (void)QAccessible::isActive();
    if (saved_)
      ::setenv(kName, saved_->c_str(), 1);
    else
      ::unsetenv(kName);
    std::fprintf(stderr,
                 "glossweave: the accessibility bus does not answer: the program's own windows are not "
                 "offered to assistive tools until it starts again\n");
  }

 private:
  static constexpr const char* kName = "AT_SPI_BUS_ADDRESS";
  static constexpr std::chrono::milliseconds kGreeting{500};
  bool kept_ = false;
  std::optional<std::string> saved_;
};

}  // namespace

int main(int argc, char** argv) {
  GtkAccessibilityBridgeOff gtkBridgeOff;
  QtAccessibilityBridgeGate qtBridgeGate;
  showMenusInAccessibleTree();
  QApplication application(argc, argv);
  gtkBridgeOff.restore();
  qtBridgeGate.restore();
  QApplication::setApplicationName(QStringLiteral("Glossweave"));
  QApplication::setDesktopFileName(QStringLiteral("glossweave"));
  // A tray program: closing its last window never quits it.
  QApplication::setQuitOnLastWindowClosed(false);

  // The main loop is ended once: asked again while the program ends (a second SIGTERM, Quit), Qt
  // would end every event loop run from then on at once, and the last waits would spin.
  bool ending = false;
  auto endLoop = [&ending] {
    if (!ending) endMainLoop();
  };

  const std::optional<SingleInstanceLock> instance = SingleInstanceLock::acquire();
  // Another Glossweave runs already on these settings: it shows its settings window.
  if (!instance) {
    if (SingleInstanceLock::askToShowSettings()) return 0;
    std::fprintf(stderr, "glossweave: Glossweave runs already on these settings and did not answer\n");
    return 1;
  }
  if (!instance->guards())
    std::fprintf(stderr, "glossweave: no single-instance guard: %s\n", instance->problem().c_str());

  auto services = ServiceEnvironment::read([](const char* name) { return std::getenv(name); });
  if (!services) {
    std::fprintf(stderr, "glossweave: %s\n", services.error().c_str());
    return 2;
  }
  for (const std::string& change : services->changes)
    std::fprintf(stderr, "glossweave: %s\n", change.c_str());

  QtExecutor main;
  auto desktop = LinuxDesktop::connect(main);
  if (!desktop) {
    QMessageBox::critical(nullptr, QStringLiteral("Glossweave"), QString::fromStdString(desktop.error()));
    return 1;
  }
  Platform platform = (*desktop)->platform();
  LinuxDesktop* linuxDesktop = desktop->get();

  // Written off the main thread; what it could not read or write is reported on the main executor.
  FileUserDefaults defaults(FileUserDefaults::standardFile(), &main);
  // The keys this settings folder's records name are marked with it, so that cleaning up one folder's
  // lost keys never deletes another folder's sharing the keyring.
  {
    // Canonical, so that the same folder reached through a link is the same mark.
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::weakly_canonical(FileUserDefaults::standardFile().parent_path(), error);
    GWKeychainSetSettingsFolder(error ? nullptr : folder.c_str());
  }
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
             .actions = [&menus] { return menus ? menus->actions() : std::vector<QAction*>{}; },
             .checkAccessibility =
                 [linuxDesktop] { return checkAccessibility(linuxDesktop->accessibilityCheck()); },
             // A bus too slow at start keeps the program's own windows off it for the run: said where
             // a screen-reader user meets it, when nothing else is wrong.
             .accessibilityProblem = [linuxDesktop, ownWindowsOffBus =
                                                        qtBridgeGate.kept()]() -> std::optional<std::string> {
               if (auto problem = linuxDesktop->accessibilityProblem()) return problem;
               if (ownWindowsOffBus) return "permission.own_windows_off_bus";
               return std::nullopt;
             },
             .accessibilitySwitchOn = [linuxDesktop] { return linuxDesktop->accessibilitySwitchOn(); },
             .openPermissionSettings = [&composition] { composition->delegate().openPermissionSettings(); }});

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
  factories.popup = [&main, &composition, &menus]() -> std::unique_ptr<PopupPresenter> {
    AppDelegate& delegate = composition->delegate();
    ProviderCoordinator& providers = composition->providers();
    SessionPopupWindow::Options popup;
    popup.connection.openSettings = [&delegate](ProviderKind kind) { delegate.showProviderSettings(kind); };
    popup.connection.dismissPlanNotice = [&providers] { providers.acknowledgePlanUsage(); };
    popup.connection.openUsage = [&providers, &composition](ProviderKind kind) {
      if (auto descriptor = providers.registry().descriptor(kind); descriptor && descriptor->usageURL)
        composition->openURL()(*descriptor->usageURL);
    };
    const DesktopSettings desktop = DesktopSettings::system();
    popup.reducedMotion = desktop.reducedMotion && desktop.reducedMotion();
    popup.reducedTransparency = desktop.reducedTransparency && desktop.reducedTransparency();
    popup.desktop = desktop;  // followed while the program runs
    auto presenter = std::make_unique<SessionPopupPresenter>(main, delegate, std::move(popup));
    // The tray menu shows Ctrl+Q beside Quit: it quits while the popup has the keys too.
    if (QAction* quit = menus ? menus->quitAction() : nullptr) presenter->window().panel().addAction(quit);
    return presenter;
  };
  factories.makeApplicationMenu = [&menus, &composition, &endLoop] {
    menus.emplace(AppMenus::Actions{
        .showSettings = [&composition] { composition->delegate().showSettings(); },
        .hide =
            [] {
              if (QWidget* window = QApplication::activeWindow()) window->hide();
            },
        .quit = [&endLoop] { endLoop(); },
    });
  };
  factories.refreshMenus = [&menus] {
    if (menus) menus->refresh();
  };
  factories.quit = [&endLoop] { endLoop(); };
  // Glossweave does not update itself: the updater never starts and the updates page says so.
  factories.updater = [&main](std::function<bool()> isBusy, UpdateRelaunchGate::BusyObservation observeBusy) {
    return AppUpdater::packageManaged(main, std::move(isBusy), std::move(observeBusy));
  };

  composition = std::make_unique<AppComposition>(main, platform, std::move(options));
  settingsWindow.setProviders(&composition->providers());
  // SIGTERM and Ctrl+C end the main loop; one more while the program ends hurries its end.
  int signals = 0;
  SignalRelay signalRelay([&signals, &endLoop](int) {
    ++signals;
    endLoop();
  });
  std::string listenProblem;
  std::unique_ptr<SecondStartListener> secondStarts =
      instance->guards() ? SecondStartListener::listen(
                               *instance, [&composition] { composition->delegate().anotherStartRequested(); },
                               &listenProblem)
                         : nullptr;
  if (instance->guards() && !secondStarts)
    std::fprintf(stderr, "glossweave: a second start cannot reach this one: %s\n", listenProblem.c_str());

  main.post([&composition] { composition->delegate().applicationDidFinishLaunching(); });
  QApplication::exec();
  ending = true;
  linuxDesktop->programEnding();
  const int signalsAtTheEnd = signals;
  secondStarts.reset();

  composition->delegate().applicationWillTerminate();
  // A capture still running (the session's shut-down cancelled it) reaches its bounded end (under a
  // second) and puts the user's content back, whatever else comes meanwhile. A source given up on may
  // still copy over the user's clipboard, and once the program is gone nothing undoes it: it is given
  // a bounded moment, which a further SIGTERM or Ctrl+C cuts short. No new capture starts meanwhile
  // (the session has shut down).
  CopySelectionReader& reader = composition->selectionReader();
  QElapsedTimer waited;
  waited.start();
  const auto bound =
      std::chrono::duration_cast<std::chrono::milliseconds>(CopySelectionReader::quitWaitForLateCopy);
  auto settled = [&] {
    if (waited.elapsed() >= bound.count()) return true;
    if (reader.captureRunning()) return false;
    return signals > signalsAtTheEnd || !reader.clipboardMayStillChange();
  };
  while (!settled()) {
    QEventLoop settling;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
      if (settled()) settling.quit();
    });
    look.start(20);
    settling.exec();
  }
  settingsWindow.destroyWindow();
  composition.reset();
  menus.reset();
  desktop->reset();
  return 0;
}
