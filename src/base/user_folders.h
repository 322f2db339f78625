#pragma once

// The folders of the user's session that several parts of the program read from.

#include <filesystem>

namespace glossweave {

// Where the user's configuration lives: $XDG_CONFIG_HOME when it is an absolute path (a relative one
// is ignored, as the desktop's base-directory rules say), otherwise ~/.config ("/.config" without a
// home folder).
std::filesystem::path userConfigFolder();

}  // namespace glossweave
