#pragma once

// The one object through which the application changes provider connections: it restores them at launch,
// runs the ChatGPT browser sign-in and the OpenRouter key exchange, validates and installs typed API keys,
// disconnects, makes a connected provider the default, builds the translation stores of conversations,
// cools rate-limited routes down and polls the provider page shown in settings.
//
// All state lives on the main executor. The coordinator keeps no connection state of its own (that is the
// connection store's); it keeps the bookkeeping of its asynchronous work. Staleness is decided by tokens:
// one flight identifier per provider kind (only the latest operation of a kind may apply its results),
// task cancellation, the activation intent (only the latest connect, key entry or provider choice may
// make a provider the default), the connections' identity epochs, the polling generation and runtime
// identity. Every task holds the coordinator weakly and re-checks its tokens after every wait.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/executor.h"
#include "base/observable.h"
#include "base/sequence_checker.h"
#include "base/task.h"
#include "base/uuid.h"
#include "base/weak_guard.h"
#include "connections/connection_ports.h"
#include "connections/provider_connection_store.h"
#include "connections/provider_registry.h"
#include "connections/user_defaults.h"
#include "core/translation/translation_store.h"

namespace glossweave {

class ProviderCoordinator : public Observable {
 public:
  // The largest typed key accepted before the vault's own checks, in UTF-8 bytes after trimming.
  static constexpr std::size_t kMaximumTypedKeyBytes = 16384;
  static constexpr std::chrono::seconds kChatGPTPollInterval{600};
  static constexpr std::chrono::seconds kCloudPollInterval{60};
  static constexpr std::chrono::seconds kCooldownStep{60};

  using ConnectionChanged = std::function<void(const ConnectionID&, bool hadNoIdentity)>;
  using Ready = std::function<void(const ConnectionID&)>;
  using AuthorizationChanged = std::function<void(bool active)>;

  // `connections` and `registry` must outlive the coordinator. `preferences` may be null (the plan
  // notice is then required at every restore). `vault` makes the key storage of one connection and is
  // called anew for every load, save and delete; `openURL` opens a page in the browser.
  ProviderCoordinator(Executor& mainExecutor, ProviderConnectionStore& connections,
                      ProviderRegistry& registry, std::shared_ptr<AppSession> session,
                      std::shared_ptr<OpenRouterAuthorizing> authorization, ProviderVaultFactory vault,
                      UserDefaults* preferences, OpenURLAction openURL);
  // Cancels every task; no callback fires.
  ~ProviderCoordinator();
  ProviderCoordinator(const ProviderCoordinator&) = delete;
  ProviderCoordinator& operator=(const ProviderCoordinator&) = delete;

  ProviderConnectionStore& connections() const { return connections_; }
  ProviderRegistry& registry() const { return registry_; }
  UserDefaults* preferences() const { return preferences_; }

  // Callbacks (each assignment notifies observers).
  void setOnConnectionChanged(ConnectionChanged callback);
  void setOnReady(Ready callback);
  void setOnAuthorizationChanged(AuthorizationChanged callback);
  // How sign-in and key-exchange pages are opened when the opener can tell that one could not be shown:
  // the attempt then ends with that error. Without it, `openURL` opens them and nothing is reported.
  void setPageOpener(OpenPageAction openPage);

  // --- connection operations; none waits: the work runs in the operation's task ---
  void restore();
  void connect(ProviderKind kind);
  void connectKey(std::string_view text, ProviderKind kind);
  void cancelConnection(ProviderKind kind);
  void disconnect(ProviderKind kind);
  void selectConnectedProvider(ProviderKind kind);
  void acknowledgePlanUsage();
  void shutdown();

  // --- routing, readiness and metadata ---
  // A translation store bound to the connection through closures that hold this coordinator weakly.
  std::unique_ptr<TranslationStore> makeStore(const ConnectionID& connectionID);
  void becameReady(ProviderKind kind);
  void setVisiblePanel(std::optional<ProviderKind> kind);
  std::optional<ProviderKind> visiblePanel() const { return visiblePanel_; }
  Task<void> refreshMetadata(ProviderKind kind, bool force);
  Task<void> refreshUsage(ProviderKind kind, bool recent);
  static Duration pollInterval(ProviderKind kind);

  // --- observation for tests and the settings page ---
  bool isOperationRunning(ProviderKind kind) const { return flights_.contains(kind); }
  bool isAuthorizing() const { return !authorizationFlights_.empty(); }
  bool isPolling() const { return static_cast<bool>(panelTask_); }
  std::size_t cooldownCount() const { return cooldownTasks_.size(); }
  bool hasMetadataTask(ProviderKind kind) const { return metadataTasks_.contains(kind); }

 private:
  // The key of a cooldown: one per connection, identity epoch and model (none for a connection-wide limit).
  struct RequestRoute {
    ConnectionID connectionID;
    std::uint64_t epoch = 0;
    std::optional<ModelReference> model;
    friend auto operator<=>(const RequestRoute&, const RequestRoute&) = default;
    friend bool operator==(const RequestRoute&, const RequestRoute&) = default;
  };

  // Flight steps.
  bool accepts(ProviderKind kind, const Uuid& flight, const CancellationToken& cancellation) const;
  void finish(ProviderKind kind, const Uuid& flight);
  void setAuthorizationActive(ProviderKind kind, bool active);
  void reportAuthorization();
  void activate(ProviderKind kind, const Uuid& intent);
  void openAuthorizationURL(const std::string& url, ProviderKind kind, const Uuid& flight);
  // The browser could not show the attempt's page: the attempt ends, and the connection says why.
  void pageOpenFailed(ProviderKind kind, const Uuid& flight);
  void markDisconnected(ProviderKind kind, std::exception_ptr error);
  bool requiresPlanNotice(const ChatGPTAccount& account) const;
  void cancelOperation(ProviderKind kind);
  Uuid newFlight(ProviderKind kind);
  // A connection attempt's flight and the activation intent it carries.
  struct Attempt {
    Uuid flight;
    Uuid intent;
  };
  // Starts a connection attempt: a new activation intent and flight, replacing any operation of the
  // kind; the connection is marked connecting and no authorisation is shown yet.
  Attempt beginConnecting(ProviderKind kind);
  // Reports the connection ready when it can be selected for translation now. onReady may destroy
  // the coordinator: check a token afterwards.
  void reportReady(ProviderKind kind);
  // The runtime through which a usable connection reaches its service; none when the connection is
  // not usable or no runtime is installed.
  std::shared_ptr<ProviderRuntime> usableRuntime(const ProviderConnection& connection) const;
  OpenURLFunction pageOpener(ProviderKind kind, const Uuid& flight);

  // Routing and cooldowns.
  void requestFinished(const TranslationSelection& selection);
  void requestFailed(const TranslationSelection& selection, const ProviderFailure& failure);
  void cancelCooldowns(const ConnectionID& connectionID);
  void startPanelPolling(ProviderKind kind, bool refreshImmediately);

  // Tasks (static: they hold the coordinator only through the guard's token).
  static Task<void> restoreChatGPTTask(WeakToken token, ProviderCoordinator* self, Uuid flight);
  static Task<void> restoreCloudTask(WeakToken token, ProviderCoordinator* self, ProviderKind kind,
                                     Uuid flight);
  static Task<void> connectTask(WeakToken token, ProviderCoordinator* self, ProviderKind kind, Uuid flight,
                                Uuid intent);
  static Task<void> keyTask(WeakToken token, ProviderCoordinator* self, ProviderKind kind, Uuid flight,
                            std::string key, Uuid intent);
  static Task<void> validateAndInstall(WeakToken token, ProviderCoordinator* self, std::string key,
                                       ProviderKind kind, Uuid flight, Uuid intent,
                                       CancellationToken cancellation);
  static Task<void> disconnectTask(WeakToken token, ProviderCoordinator* self, ProviderKind kind, Uuid flight,
                                   ConnectionID connectionID);
  static Task<void> metadataTask(WeakToken token, ProviderCoordinator* self, ProviderKind kind);
  static Task<void> refreshMetadataTask(WeakToken token, ProviderCoordinator* self, ProviderKind kind,
                                        bool force);
  static Task<void> refreshUsageTask(WeakToken token, ProviderCoordinator* self, ProviderKind kind,
                                     bool recent);
  static Task<void> pollingTask(WeakToken token, ProviderCoordinator* self, ProviderKind kind,
                                Uuid generation, bool refreshImmediately, Duration interval);
  static Task<bool> pollPanel(WeakToken token, ProviderCoordinator* self, ProviderKind kind, Uuid generation,
                              bool refresh);
  static Task<void> cooldownTask(WeakToken token, ProviderCoordinator* self, WallTime retryAt,
                                 TranslationSelection selection, ProviderFailure failure, RequestRoute route);

  Executor& executor_;
  SequenceChecker sequence_;
  ProviderConnectionStore& connections_;
  ProviderRegistry& registry_;
  ConnectionChanged onConnectionChanged_;
  Ready onReady_;
  AuthorizationChanged onAuthorizationChanged_;
  std::shared_ptr<AppSession> session_;
  std::shared_ptr<OpenRouterAuthorizing> authorization_;
  ProviderVaultFactory vault_;
  UserDefaults* preferences_;
  OpenURLAction openURL_;
  OpenPageAction openPage_;
  std::map<ProviderKind, TaskHandle<void>> operations_;
  std::map<ProviderKind, Uuid> flights_;
  std::map<ProviderKind, TaskHandle<void>> metadataTasks_;
  std::map<RequestRoute, TaskHandle<void>> cooldownTasks_;
  TaskHandle<void> panelTask_;
  std::optional<ProviderKind> visiblePanel_;
  Uuid panelGeneration_ = Uuid::random();
  Uuid activationIntent_ = Uuid::random();
  std::set<ProviderKind> authorizationFlights_;
  // Declared last so that its tokens die first.
  WeakGuard guard_;
};

}  // namespace glossweave
