/*
 * Looks up the user-facing text for an error under its what() key.
 */
#include "connections/app_connection_error.h"

#include "localization/l10n.h"

namespace glossweave {

std::string AppConnectionError::localizedDescription() const {
  return L10n::string(what(), "Localizable");
}

}  // namespace glossweave
