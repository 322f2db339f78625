/*
 * Copies the state of a connection into plain values in one pass. The result holds no reference to
 * the connection, so a later change shows only after `of` is called again.
 */
#include "session/connection_presentation.h"

#include "connections/provider_connection.h"

namespace glossweave {

ConnectionPresentation ConnectionPresentation::of(const ProviderConnection& connection) {
  ConnectionPresentation presentation;
  presentation.kind = connection.kind();
  presentation.isRestoring = connection.phase() == ProviderConnectionPhase::restoring;
  presentation.hasEstablishedIdentity = connection.hasEstablishedIdentity();
  presentation.requiresPlanNotice = connection.requiresPlanNotice();
  presentation.retryFailure = connection.retryFailure();
  presentation.errorMessage = connection.errorMessage();
  return presentation;
}

}  // namespace glossweave
