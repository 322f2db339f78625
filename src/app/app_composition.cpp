#include "app/app_composition.h"

#include "app/interface_language.h"
#include "auth/browser_opener.h"
#include "auth/chatgpt_session.h"
#include "auth/openrouter_key_exchange.h"
#include "connections/account_adapters.h"
#include "localization/system_languages.h"
#include "settings/desktop_accessibility.h"

namespace glossweave {

AppComposition::AppComposition(Executor& main, Platform platform, Options options)
    : trace_(options.factories.trace) {
  const ServiceEnvironment& services = options.services;

  ChatGPTSession::Dependencies account;
  if (services.openIDIssuer) account.provider.issuer = *services.openIDIssuer;
  if (services.openIDResource) account.provider.resource = *services.openIDResource;
  chatGPTSession_ = ChatGPTSession::create(accountExecutor_, std::move(account));
  trace("ChatGPTSession");

  ProviderServices providerServices;
  if (services.chatGPTAPIOrigin) providerServices.chatGPT.apiOrigin = *services.chatGPTAPIOrigin;
  if (services.chatGPTWebOrigin) providerServices.chatGPT.webOrigin = *services.chatGPTWebOrigin;
  providerServices.openRouterOrigin = services.openRouterOrigin;
  providerServices.ollamaOrigin = services.ollamaOrigin;
  registry_ = ProviderRegistry::make(main, chatGPTSession_, std::move(providerServices));
  trace("ProviderRegistry");

  connections_ = std::make_unique<ProviderConnectionStore>(main, registry_->descriptors(), options.defaults);
  trace("ProviderConnectionStore");

  OpenRouterAuthorization::Dependencies exchange;
  if (services.openRouterOrigin) exchange.origin = *services.openRouterOrigin;
  authorization_ = OpenRouterAuthorization::create(accountExecutor_, std::move(exchange));
  trace("OpenRouterAuthorization");

  openURL_ =
      options.openURL ? OpenURLAction(options.openURL) : openURLAction(std::make_shared<XdgURLOpener>());
  const OpenURLAction& openURL = openURL_;
  coordinator_ = std::make_unique<ProviderCoordinator>(
      main, *connections_, *registry_, std::make_shared<ChatGPTAppSession>(chatGPTSession_),
      std::make_shared<OpenRouterAuthorizationAdapter>(authorization_), keychainVaultFactory(),
      options.defaults, openURL);
  // The platform's opener also says when a sign-in page could not be shown; a given opener cannot.
  if (!options.openURL) coordinator_->setPageOpener(openPageAction(std::make_shared<XdgURLOpener>()));
  trace("ProviderCoordinator");

  if (options.language) {
    language_ = options.language;
  } else {
    auto preferred = options.preferredLanguages
                         ? options.preferredLanguages
                         : std::function<std::vector<std::string>()>(systemPreferredLanguages);
    ownLanguageStore_ = std::make_unique<AppLanguageStore>(options.defaults, std::move(preferred));
    ownLanguage_ = std::make_unique<StoredInterfaceLanguage>(*ownLanguageStore_);
    language_ = ownLanguage_.get();
  }
  trace("AppLanguageStore");

  selectionReader_ = CopySelectionReader::system(platform, main);
  trace("CopySelectionReader");
  selectionMonitor_ = AccessibilitySelectionMonitor::system(
      platform.accessibility, main, &platform.pasteboard, &platform.input, &platform.workspace);
  trace("AccessibilitySelectionMonitor");
  // A capture reads the offered selection where the light saw it taken as the current one.
  selectionReader_->setObservedOffer([monitor = selectionMonitor_.get()](const SourceApplicationID& source) {
    return monitor->observedOffer(source);
  });
  // Accessibility that came back after it was gone (its helper ended): what the selection monitor
  // watched belonged to the one that went, so it watches the same application again from the start.
  accessibility_ = &platform.accessibility;
  accessibility_->setOnRestart([main = main.ref(), token = guard_.token(), this] {
    main.post([token, this] {
      if (token && selectionMonitor_) selectionMonitor_->refresh();
    });
  });

  AppDelegate::Collaborators collaborators;
  collaborators.providers = coordinator_.get();
  collaborators.language = language_;
  collaborators.selectionReader = selectionReader_;
  collaborators.selectionMonitor = selectionMonitor_.get();
  Workspace& workspace = platform.workspace;
  collaborators.openPermissionSettings =
      options.openPermissionSettings
          ? options.openPermissionSettings
          : PermissionSettingsOpener([&workspace](std::function<void(bool)> answer) {
              if (openDesktopAccessibilitySettings()) return answer(true);
              // No settings program of a known desktop: the session is asked to turn assistive
              // technologies on, as their switch would. The answer comes once the session answered,
              // so that the permissions page, which tells the user, reads the switch as it is then.
              workspace.openAccessibilitySettings([answer = std::move(answer)] { answer(false); });
            });
  collaborators.settingsPreferences = options.defaults;
  collaborators.settingsWindow = options.settingsWindow;
  if (!options.factories.openURL) options.factories.openURL = openURL;
  delegate_ = std::make_unique<AppDelegate>(main, std::move(collaborators), std::move(options.factories));
  delegate_->session().onCopyToPasteboard = AppSessionStore::pasteboardWriter(platform.pasteboard);
}

AppComposition::~AppComposition() {
  // The delegate's session store and the monitors first, then the coordinator and what it uses; the
  // account thread is joined last, after every object that posts to it is gone.
  if (accessibility_ != nullptr) accessibility_->setOnRestart({});
  delegate_.reset();
  if (selectionReader_) selectionReader_->setObservedOffer({});
  selectionMonitor_.reset();
  // Its threads end here, before the desktop they read goes: a capture's task may still hold it.
  if (selectionReader_) selectionReader_->stop();
  selectionReader_.reset();
  coordinator_.reset();
  authorization_.reset();
  connections_.reset();
  registry_.reset();
  chatGPTSession_.reset();
}

}  // namespace glossweave
