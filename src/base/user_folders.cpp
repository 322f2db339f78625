/*
 * Picks the configuration folder from the environment on each call, without checking that the
 * folder exists or creating it.
 */
#include "base/user_folders.h"

#include <cstdlib>

namespace glossweave {

std::filesystem::path userConfigFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME");
      config != nullptr && *config != '\0' && std::filesystem::path(config).is_absolute())
    return config;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr && *home != '\0' ? home : "/") / ".config";
}

}  // namespace glossweave
