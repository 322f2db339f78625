#pragma once

// Reading a whole file. The descriptor is opened close-on-exec, as every descriptor of the process
// is, so that a program started meanwhile by another thread does not inherit it (std::ifstream opens
// without close-on-exec).

#include <filesystem>
#include <optional>
#include <string>

namespace glossweave {

// The file's bytes, or nothing when it cannot be opened or read to its end.
std::optional<std::string> readFileContents(const std::filesystem::path& path);

}  // namespace glossweave
