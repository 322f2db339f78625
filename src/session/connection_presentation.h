#pragma once

// What the popup shows of a conversation's connection, as plain values the session hands it: the
// popup reads no connection object and calls neither the connection store nor the coordinator.

#include <optional>
#include <string>

#include "connections/provider_kind.h"
#include "core/domain/provider_failure.h"

namespace glossweave {

class ProviderConnection;

struct ConnectionPresentation {
  ProviderKind kind = ProviderKind::chatGPT;
  // Still being restored at launch.
  bool isRestoring = false;
  // Connected, authorised and not being disconnected.
  bool hasEstablishedIdentity = false;
  // The plan notice waits for the user's acknowledgement.
  bool requiresPlanNotice = false;
  // The restriction shown for the selected model (its retry time, whether the usage page helps).
  std::optional<ProviderFailure> retryFailure;
  // The connection's error, described in the interface language; nothing without error.
  std::optional<std::string> errorMessage;

  // Read from the connection now.
  static ConnectionPresentation of(const ProviderConnection& connection);
};

}  // namespace glossweave
