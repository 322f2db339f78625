#pragma once

// The settings window's line for a problem of the user defaults: what happened to the settings file,
// naming the file (or where it was kept).

#include "connections/user_defaults.h"
#include "settings/settings_window.h"

namespace glossweave {

SettingsNotice userDefaultsNotice(const UserDefaultsProblem& problem);

}  // namespace glossweave
