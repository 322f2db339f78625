#pragma once

// The application's object graph: the only place that chooses concrete services. Builds, in this
// order, the ChatGPT account session, the provider registry, the connection store, the OpenRouter key
// exchange, the provider coordinator, the interface language, the selection reader, the selection
// monitor and the delegate (which makes the session store and wires everything). The account session
// and the key exchange run on an executor of their own; everything else on the main executor.
//
// Destroy it on the main thread after applicationWillTerminate(); members die in reverse order.

#include <functional>
#include <memory>
#include <string_view>

#include "app/app_delegate.h"
#include "app/app_ports.h"
#include "app/service_environment.h"
#include "base/threaded_executor.h"
#include "base/weak_guard.h"
#include "connections/provider_connection_store.h"
#include "connections/provider_coordinator.h"
#include "connections/provider_registry.h"
#include "connections/user_defaults.h"
#include "platform/platform.h"
#include "selection/accessibility_selection_monitor.h"
#include "selection/copy_selection_reader.h"
#include "settings/app_language_store.h"

namespace glossweave {

class ChatGPTSession;
class OpenRouterAuthorization;

class AppComposition {
 public:
  struct Options {
    ServiceEnvironment services;
    UserDefaults* defaults = nullptr;
    SettingsWindowSeam* settingsWindow = nullptr;
    // The interface language; when absent the composition makes its own store over `defaults`.
    InterfaceLanguage* language = nullptr;
    std::function<std::vector<std::string>()> preferredLanguages;
    // The windows and launch-time objects (the delegate's factories); trace notes every step.
    AppDelegate::Factories factories;
    // Opens a page in the browser (the provider coordinator's, and the delegate's when not set there).
    std::function<void(const std::string&)> openURL;
    // Opens the desktop's accessibility settings, answering (later, on the main executor) whether
    // something opened; when not set, the first settings program of a known desktop, else the
    // session's switch is turned on.
    PermissionSettingsOpener openPermissionSettings;
  };

  AppComposition(Executor& main, Platform platform, Options options);
  ~AppComposition();
  AppComposition(const AppComposition&) = delete;
  AppComposition& operator=(const AppComposition&) = delete;

  AppDelegate& delegate() { return *delegate_; }
  ProviderCoordinator& providers() { return *coordinator_; }
  InterfaceLanguage& language() { return *language_; }
  // Opens a page in the browser.
  const OpenURLAction& openURL() const { return openURL_; }
  // The reader of every capture (its clipboard watch outlives the capture).
  CopySelectionReader& selectionReader() { return *selectionReader_; }

 private:
  void trace(std::string_view step) const {
    if (trace_) trace_(step);
  }

  std::function<void(std::string_view)> trace_;
  // The account session's and the key exchange's own thread; stopped last.
  ThreadedExecutor accountExecutor_;
  std::shared_ptr<ChatGPTSession> chatGPTSession_;
  std::unique_ptr<ProviderRegistry> registry_;
  std::unique_ptr<ProviderConnectionStore> connections_;
  std::shared_ptr<OpenRouterAuthorization> authorization_;
  OpenURLAction openURL_;
  std::unique_ptr<ProviderCoordinator> coordinator_;
  std::unique_ptr<AppLanguageStore> ownLanguageStore_;
  std::unique_ptr<InterfaceLanguage> ownLanguage_;
  InterfaceLanguage* language_ = nullptr;
  std::shared_ptr<CopySelectionReader> selectionReader_;
  std::unique_ptr<AccessibilitySelectionMonitor> selectionMonitor_;
  std::unique_ptr<AppDelegate> delegate_;
  Accessibility* accessibility_ = nullptr;
  WeakGuard guard_;  // last: dies first
};

}  // namespace glossweave
