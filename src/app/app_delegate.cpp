/*
 * Connects the selection, session, provider, settings, tray and updater objects and carries them
 * from construction through launch to shut-down. Construction builds the session store and
 * installs callbacks; launch then makes the updater, tray item and monitors in an order where
 * later steps rely on earlier ones. Events flow from those objects through guarded closures into
 * session_, and its popup effects come back through apply() to a window made at the first show.
 * Several members stay null when a factory or collaborator is absent, so the closures test them
 * when they run, not when they are installed.
 */
#include "app/app_delegate.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "app/pointer_filter.h"
#include "localization/l10n.h"

namespace glossweave {

namespace {
// The answer when nobody can tell which application is active: no source, revision 0.
const ApplicationActivitySnapshot kUnknownActivity{ActiveApplication::unknown(), 0};
}  // namespace

// The reader, activity provider, permission opener and factories are moved in and owned from here
// on. Providers, language, settings window, preferences and selection monitor are borrowed and
// must stay valid as long as this object uses them.
AppDelegate::AppDelegate(Executor& main, Collaborators collaborators, Factories factories)
    : main_(main),
      providers_(*collaborators.providers),
      language_(*collaborators.language),
      settings_(collaborators.settingsWindow),
      settingsPreferences_(collaborators.settingsPreferences),
      factories_(std::move(factories)),
      selectionMonitor_(collaborators.selectionMonitor),
      activityProvider_(std::move(collaborators.activityProvider)),
      forwardingActivity_(std::make_shared<std::function<ApplicationActivitySnapshot()>>()),
      openPermissionSettings_(std::move(collaborators.openPermissionSettings)) {
  assert(collaborators.providers && collaborators.language && collaborators.selectionReader);
  trace("settings");
  // The session store exists before the delegate is complete: until then its activity provider
  // answers an unknown application.
  std::weak_ptr<std::function<ApplicationActivitySnapshot()>> forwarding = forwardingActivity_;
  // The store receives a closure over a weak pointer instead of `this`, so it can ask for the
  // activity at any time, even while it is being built.
  session_ = std::make_unique<AppSessionStore>(
      main_, providers_, std::move(collaborators.selectionReader),
      [forwarding]() -> ApplicationActivitySnapshot {
        // Locking keeps the function alive for the length of the call. Both a vanished holder and
        // an empty function lead to kUnknownActivity.
        auto target = forwarding.lock();
        return target && *target ? (*target)() : kUnknownActivity;
      },
      collaborators.readingNoticeDelay);
  trace("session");
  *forwardingActivity_ = guard_.wrap([this]() -> ApplicationActivitySnapshot { return activitySnapshot(); });
  trace("activityProvider");
  // Both binders use session_, so they run after the store exists.
  bindSessionEffects();
  bindSystemCallbacks();
}

// The settings window is borrowed and outlives updater_, so its raw pointer is taken back before
// the members are destroyed.
AppDelegate::~AppDelegate() {
  // The updates page must not keep showing an updater that goes with this object.
  if (settings_ && updater_) settings_->setUpdater(nullptr);
  // Nothing may reach this object any more through the callbacks it installed.
  guard_.revokeAll();
  *forwardingActivity_ = nullptr;
}

// Runs at construction, when the monitors, tray item and popup do not exist yet. Each closure
// therefore looks its member up at call time and picks up whatever launch has made since.
void AppDelegate::bindSessionEffects() {
  trace("bindSessionEffects");
  AppSessionStore& session = *session_;
  session.onPopupEffect = guard_.wrap(
      [this](const PopupEffect& effect, const std::optional<PopupAnchor>& anchor) { apply(effect, anchor); });
  // The token is tested by hand because the answer after the delegate is gone has to be true: the
  // session then keeps its source. The same answer holds before launch has made an activity
  // monitor.
  session.onRetainSource = [token = guard_.token(), this](const SourceApplicationID& source) {
    if (!token.isAlive() || !activityMonitor_) return true;
    // A source that cannot be tracked is treated as terminated. The selection monitor hears it
    // first, then the session, and false tells the caller that nothing was retained.
    if (!activityMonitor_->ensureTracked(source)) {
      if (selectionMonitor_) selectionMonitor_->sourceTerminated(source);
      session_->sourceTerminated(source);
      return false;
    }
    activityMonitor_->retention.conversations.insert(source);
    return true;
  };
  session.onRefreshSelection = guard_.wrap([this] {
    if (selectionMonitor_) selectionMonitor_->refresh();
  });
  session.onObserveSelection = guard_.wrap(
      [this](const ApplicationActivitySnapshot& snapshot) { observeSelectionAvailability(snapshot); });
  session.isMenuBarInteraction = guard_.wrap(
      [this] { return interactionMonitor_ ? interactionMonitor_->isMenuBarInteraction() : false; });
  session.onAvailabilityChanged = guard_.wrap([this](SelectionAvailability availability) {
    // Comparing first keeps an unchanged availability from being set on the tray item again.
    if (statusItemController_ && statusItemController_->availability() != availability)
      statusItemController_->setAvailability(availability);
  });
  session.onOpenPermissionSettings = guard_.wrap([this] { openPermissionSettings(); });
  // The set is emptied before the release, since sources still listed in it would count as
  // retained.
  session.onResetConversationSources = guard_.wrap([this] {
    if (!activityMonitor_) return;
    activityMonitor_->retention.conversations.clear();
    activityMonitor_->releaseUnretainedSources();
  });
}

// Tracks the snapshot's source before observing it, so the selection monitor is not pointed at an
// application whose end would go unnoticed.
void AppDelegate::observeSelectionAvailability(const ApplicationActivitySnapshot& snapshot) {
  if (!selectionMonitor_) return;
  const std::optional<SourceApplicationID> source = snapshot.application.sourceID();
  if (activityMonitor_ && !activityMonitor_->trackSelectionSource(source)) {
    // The monitor is still given the snapshot's revision, but with an unknown application. For
    // example, an untrackable source at revision 7 is observed as unknown at revision 7, and then
    // reported as terminated.
    selectionMonitor_->observe({ActiveApplication::unknown(), snapshot.revision});
    if (source) {
      selectionMonitor_->sourceTerminated(*source);
      session_->sourceTerminated(*source);
    }
    return;
  }
  selectionMonitor_->observe(snapshot);
}

// Installs the callbacks of the objects that exist before launch. The interaction and activity
// monitors get theirs in applicationDidFinishLaunching(), where they are made.
void AppDelegate::bindSystemCallbacks() {
  trace("bindSystemCallbacks");
  if (settings_) {
    settings_->onVisibleProviderChange =
        guard_.wrap([this](std::optional<ProviderKind> kind) { providers_.setVisiblePanel(kind); });
    settings_->onActivated = guard_.wrap([this] { session_->settingsWindowActivated(); });
  }
  language_.onChange = guard_.wrap([this] { refreshLocalizedPresentation(); });
  localeObserved_ = true;
  if (selectionMonitor_) {
    // Only the availability comes with the event; the target is read from the monitor at that
    // moment, so the two are passed on together.
    selectionMonitor_->onChange = guard_.wrap([this](SelectionAvailability availability) {
      session_->selectionAvailabilityChanged(availability, selectionMonitor_->target());
    });
  }
  providers_.setOnReady(guard_.wrap([this](const ConnectionID&) { session_->resumePendingTranslations(); }));
  providers_.setOnConnectionChanged(guard_.wrap([this](const ConnectionID& id, bool preservingPendingInput) {
    session_->connectionChanged(id, preservingPendingInput);
  }));
  providers_.setOnAuthorizationChanged(
      guard_.wrap([this](bool active) { session_->authorizationChanged(active); }));
}

void AppDelegate::applicationDidFinishLaunching() {
  // Set before anything else because apply() drops show effects while it is false, and the steps
  // below may already cause one.
  hasLaunched_ = true;
  trace("hasLaunched");
  // The updater comes before the tray item, because makeStatusItem() fills the update entry from
  // updater_. It is only started further down, after the providers are restored.
  makeUpdater();
  trace("updater");
  if (factories_.makeApplicationMenu) factories_.makeApplicationMenu();
  trace("makeApplicationMenu");
  makeStatusItem();
  if (factories_.interactionMonitor) {
    interactionMonitor_ = factories_.interactionMonitor();
    interactionMonitor_->onExternalInteraction = guard_.wrap([this](InputEventType input) {
      // X11 reports a press on the tray icon or on an inactive popup as another application's.
      if (countsAsExternalInteraction(input, isPointerOnOwnWindow())) session_->externalInteraction();
    });
    interactionMonitor_->onPointerDown =
        guard_.wrap([this](PointerInteraction press) { pointerDown(press); });
    interactionMonitor_->start();
  }
  trace("interactionMonitor");
  if (factories_.activityMonitor) {
    activityMonitor_ = factories_.activityMonitor();
    activityMonitor_->onActivity = guard_.wrap([this](ApplicationActivitySnapshot snapshot) {
      // start() is called again on every activity report, so it has to accept being called while
      // already running.
      if (interactionMonitor_) interactionMonitor_->start();
      session_->applicationActivityChanged(snapshot);
    });
    activityMonitor_->onTermination = guard_.wrap([this](SourceApplicationID source) {
      if (selectionMonitor_) selectionMonitor_->sourceTerminated(source);
      session_->sourceTerminated(source);
    });
  }
  trace("activityMonitor");
  // Comes after the activity monitor is made: without it activitySnapshot() has only an injected
  // provider or kUnknownActivity to answer with, and sources are observed untracked.
  session_->startSelectionObservation();
  trace("startSelectionObservation");
  providers_.restore();
  trace("restore");
  // A package-managed build has no feed: start() leaves it off and the updates page says who updates.
  if (updater_) updater_->start();
  trace("updater.start");
  // Without a tray host the program would be unreachable: the settings window opens and says so.
  const bool trayMissing = statusItemController_ && !statusItemController_->isShown();
  // Without preferences this is false, so a missing store does not count as a first run.
  const bool firstRun = settingsPreferences_ && !settingsPreferences_->boolean(kGettingStartedKey);
  // Settings that could not be read (or will not be kept) are never lost without a word: the window
  // opens and its notice line says what happened to the file.
  if (settingsPreferences_) {
    // The present problems are recorded before observing starts, so that defaultsProblemsChanged()
    // compares later reports with what the launch window shows.
    shownDefaultsProblems_ = settingsPreferences_->problems();
    defaultsProblems_ =
        settingsPreferences_->observeProblems(guard_.wrap([this] { defaultsProblemsChanged(); }));
  }
  // One window serves all three reasons. On a first run without a tray, for instance, it opens
  // once and carries the tray notice.
  if (firstRun || trayMissing || !shownDefaultsProblems_.empty()) {
    showProviderSettings(std::nullopt,
                         trayMissing ? std::optional<std::string>("status.tray_unavailable") : std::nullopt);
  }
  if (trayMissing) followTheTray();
  trace("launched");
}

// A one-shot timer that arms itself again while the icon is missing. The pending test keeps a
// launch and a later second start from running two timers side by side; it also means the handle
// must no longer be pending when its own callback rearms it.
void AppDelegate::followTheTray() {
  if (trayFollow_.isPending()) return;
  trayFollow_ = main_.postAfter(std::chrono::seconds(1), guard_.wrap([this] {
    // With no tray item or no settings window there is no notice to withdraw, so the chain ends
    // here.
    if (!statusItemController_ || !settings_) return;
    if (!statusItemController_->isShown()) {
      followTheTray();
      return;
    }
    settings_->withdrawNotice("status.tray_unavailable");
  }));
}

void AppDelegate::anotherStartRequested() {
  trace("anotherStartRequested");
  // Before launch the request is dropped; launch decides by itself whether the settings window
  // opens.
  if (!hasLaunched_) return;
  const bool trayMissing = statusItemController_ && !statusItemController_->isShown();
  showProviderSettings(std::nullopt,
                       trayMissing ? std::optional<std::string>("status.tray_unavailable") : std::nullopt);
  if (trayMissing) followTheTray();
}

// Compares the current problems with the last recorded list. With A recorded, a report of A and B
// is fresh because of B; a following report of A alone is not.
void AppDelegate::defaultsProblemsChanged() {
  std::vector<UserDefaultsProblem> problems = settingsPreferences_->problems();
  bool fresh = false;
  for (const UserDefaultsProblem& problem : problems)
    fresh = fresh || std::find(shownDefaultsProblems_.begin(), shownDefaultsProblems_.end(), problem) ==
                         shownDefaultsProblems_.end();
  // Replaced even when no window opens, so a problem that went away and comes back counts as fresh
  // again.
  shownDefaultsProblems_ = std::move(problems);
  if (fresh && settings_ && !settings_->isOpen()) showProviderSettings(std::nullopt);
}

// Does nothing without a factory. The watches are set up first, so workChanged_ already follows
// the session when the updater subscribes to it.
void AppDelegate::makeUpdater() {
  if (!factories_.updater) return;
  watchWork();
  // Once the delegate is gone nothing may be interrupted safely: busy.
  auto isBusy = [token = guard_.token(), this] { return !token.isAlive() || session_->hasWorkToPreserve(); };
  // After the delegate is gone the caller gets an empty subscription instead of reaching into a
  // destroyed list.
  auto observeBusy = [token = guard_.token(), this](std::function<void()> onChange) {
    return token.isAlive() ? workChanged_.observe(std::move(onChange)) : Subscription();
  };
  updater_ = factories_.updater(std::move(isBusy), std::move(observeBusy));
  if (!updater_) return;
  updater_->setOnPresentUpdate(guard_.wrap([this] { hideSequence("update"); }));
  updater_->setOnMenuChange(guard_.wrap([this] { refreshUpdateMenu(); }));
  // Whether it runs is no menu change of the updater's own (it starts running after its first
  // can-check report): the entry follows every change of its state.
  updaterWatch_ = updater_->observe(guard_.wrap([this] { refreshUpdateMenu(); }));
  if (settings_) settings_->setUpdater(updater_.get());
}

// Funnels every change that can alter the busy answer into workChanged_. Connections are a fixed
// set and are subscribed once; conversations belong to contexts and are subscribed anew.
void AppDelegate::watchWork() {
  auto changed = guard_.wrap([this] { workChanged_.notify(); });
  workWatches_.push_back(session_->observe(changed));
  for (ProviderKind kind : allCases<ProviderKind>())
    workWatches_.push_back(providers_.connections().connection(kind).observe(changed));
  // The contexts come and go: their conversations are watched again after each change.
  auto watchConversations = [this, changed] {
    // Clearing first drops the subscriptions to contexts that have gone and avoids watching the
    // remaining ones twice.
    conversationWatches_.clear();
    for (const auto& context : session_->contexts().allContexts())
      conversationWatches_.push_back(context->conversation().observe(changed));
  };
  // Covers the contexts that exist already; the observer below only hears of later changes.
  watchConversations();
  workWatches_.push_back(session_->observeContexts(guard_.wrap([this, watchConversations] {
    watchConversations();
    // A context coming or going can change the busy answer without any conversation reporting a
    // change.
    workChanged_.notify();
  })));
}

void AppDelegate::checkForUpdates() {
  if (!updater_) return;
  // Without a running updater (the package-managed program) the entry shows the updates page, which
  // says that the system's package manager updates Glossweave.
  if (!updater_->isAvailable()) return showSettingsPage(SettingsPage::updates);
  updater_->check();
  // Catches an error that is present as soon as check() returns; the page is where the user can
  // read it.
  if (updater_->errorMessage()) showSettingsPage(SettingsPage::updates);
}

// Rebuilds the whole entry each time, so callers need not know what changed. An available version
// turns the title from the check action into the install action.
void AppDelegate::refreshUpdateMenu() {
  if (!statusItemController_) return;
  // Without a running updater the entry is hidden, as the updates page leaves out its check button.
  UpdateMenuEntry entry;
  if (updater_ && updater_->isAvailable()) {
    entry.visible = true;
    entry.enabled = updater_->canCheck();
    entry.title = L10n::string(
        updater_->availableVersion() ? "updates.direct.install_action" : "updates.direct.check_action",
        "Updates");
  }
  statusItemController_->setUpdateEntry(entry);
}

void AppDelegate::openPermissionSettings() {
  // Nothing could be opened: the permissions page says so, with what the user can do instead.
  auto answered = guard_.wrap([this](bool opened) {
    if (!opened) showSettingsPage(SettingsPage::permissions, "permission.settings_unavailable");
  });
  // A missing opener takes the same path as one that opened nothing, so the permissions page
  // appears in both cases.
  if (!openPermissionSettings_) return answered(false);
  openPermissionSettings_(std::move(answered));
}

// The popup is hidden even when there is no settings window to show. Activation comes before
// showing, so the window opens in an application already at the front.
void AppDelegate::showSettingsPage(SettingsPage page, std::optional<std::string> notice) {
  hideSequence("settings");
  if (!settings_) return;
  if (factories_.activate) factories_.activate();
  settings_->showPage(providers_.connections().defaultProvider(), page, std::move(notice));
}

void AppDelegate::makeStatusItem() {
  if (!factories_.statusItem) return;
  StatusItemCallbacks callbacks;
  callbacks.onReadSelection =
      guard_.wrap([this](const PopupAnchor& anchor) { session_->statusIconClicked(anchor); });
  callbacks.onMenuOpening = guard_.wrap([this] { session_->statusMenuOpening(activitySnapshot()); });
  callbacks.onReopen = guard_.wrap([this](const PopupAnchor& anchor) { session_->reopenFromMenu(anchor); });
  callbacks.onSettings = guard_.wrap([this] { showProviderSettings(std::nullopt); });
  callbacks.onUpdate = guard_.wrap([this] { checkForUpdates(); });
  callbacks.onQuit = guard_.wrap([this] { quit(); });
  statusItemController_ = factories_.statusItem(std::move(callbacks));
  // The updater existed before this item, and any change it reported until now was dropped by
  // refreshUpdateMenu(), so the entry is filled once here.
  refreshUpdateMenu();
  // Catches up with availability changes the session reported before the item existed, which its
  // callback ignored.
  if (statusItemController_->availability() != session_->selectionAvailability())
    statusItemController_->setAvailability(session_->selectionAvailability());
  trace("statusItem");
}

// Window numbers stay empty for a popup or tray item that does not exist. The filter decides from
// them and the pointer position whether the press was outside; the session gets only its time.
void AppDelegate::pointerDown(const PointerInteraction& press) {
  const std::optional<std::int64_t> popupWindow =
      popupController_ ? popupController_->windowNumber() : std::nullopt;
  const std::optional<std::int64_t> buttonWindow =
      statusItemController_ ? statusItemController_->buttonWindowNumber() : std::nullopt;
  if (forwardsPointerPress(press, popupWindow, buttonWindow, isPointerOnOwnWindow()))
    session_->outsidePointerPressed(press.timestamp);
}

bool AppDelegate::isPointerOnOwnWindow() const {
  return (popupController_ && popupController_->isUnderPointer()) ||
         (statusItemController_ && statusItemController_->isUnderPointer());
}

void AppDelegate::hideSequence(const char* reason) {
  session_->hideForOtherWindow(reason);
}

// An injected provider wins over the activity monitor. Before launch, without either, the answer
// is unknown.
ApplicationActivitySnapshot AppDelegate::activitySnapshot() {
  if (activityProvider_) return activityProvider_();
  if (activityMonitor_) return activityMonitor_->currentActivity();
  return kUnknownActivity;
}

// A show needs a launched application and a ticket, which is dereferenced unchecked. A hide looks
// at popupController_ directly, because popup() would create a window just to hide it.
void AppDelegate::apply(const PopupEffect& effect, const std::optional<PopupAnchor>& invocationAnchor) {
  if (effect.isShow()) {
    if (!hasLaunched_) {
      trace("show dropped before launch");
      return;
    }
    popup().show(*effect.ticket(), invocationAnchor);
  } else if (effect.isHide()) {
    if (popupController_) popupController_->hide("session");
  }
}

PopupPresenter& AppDelegate::popup() {
  if (!popupController_) popupController_ = makePopupController();
  return *popupController_;
}

std::unique_ptr<PopupPresenter> AppDelegate::makePopupController() {
  trace("makePopupController");
  return factories_.popup();
}

void AppDelegate::showProviderSettings(std::optional<ProviderKind> kind, std::optional<std::string> notice) {
  hideSequence("settings");
  if (!settings_) return;
  if (factories_.activate) factories_.activate();
  settings_->show(providers_.connections().defaultProvider(), kind, std::move(notice));
}

void AppDelegate::quit() {
  if (factories_.quit) factories_.quit();
}

// The update entry is rebuilt here because its title is set from this class. The popup is
// refreshed only if it exists; one made later starts after the language change.
void AppDelegate::refreshLocalizedPresentation() {
  if (factories_.refreshMenus) factories_.refreshMenus();
  trace("refreshMenus");
  if (statusItemController_) statusItemController_->refreshLocalizedPresentation();
  // The updater's texts (the updates page's, the menu entry's) after the menus' own.
  if (updater_) updater_->refreshLocalizedPresentation();
  refreshUpdateMenu();
  if (popupController_) popupController_->refreshLocalizedPresentation();
  if (settings_) settings_->refreshLocalizedPresentation();
}

void AppDelegate::systemLocaleChanged() {
  // The flag is true from construction until applicationWillTerminate(), so a locale change during
  // shut-down is ignored.
  if (localeObserved_) language_.refreshSystemLanguage();
}

// Stops the sources of events before the session they feed, so that session_->shutdown() runs last
// among the subsystems. The trace calls mark this order.
void AppDelegate::applicationWillTerminate() {
  trayFollow_.cancel();
  providers_.shutdown();
  trace("providers.shutdown");
  localeObserved_ = false;
  trace("localeObserver removed");
  language_.onChange = nullptr;
  trace("language.onChange cleared");
  if (settings_) settings_->markClosed();
  trace("settings.markClosed");
  if (selectionMonitor_) {
    // Cleared before stop(), so a change reported while stopping does not reach the session.
    selectionMonitor_->onChange = nullptr;
    selectionMonitor_->stop();
  }
  trace("selectionMonitor.stop");
  if (interactionMonitor_) interactionMonitor_->stop();
  trace("interactionMonitor.stop");
  session_->shutdown();
  trace("session.shutdown");
  // Dropped after the session's shut-down, so its last changes can still reach observers of
  // workChanged_.
  workWatches_.clear();
  conversationWatches_.clear();
}

}  // namespace glossweave
