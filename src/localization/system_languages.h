#pragma once

#include <functional>
#include <string>
#include <vector>

namespace glossweave {

// The system's preferred interface languages, most preferred first, from the environment: every
// entry of LANGUAGE (a colon-separated list), then the messages locale (the first set of LC_ALL,
// LC_MESSAGES and LANG, as the C library chooses it). Codesets (".UTF-8") and modifiers ("@euro") are
// removed, "C" and "POSIX" name no language, and repeated entries are kept once.
std::vector<std::string> systemPreferredLanguages();

// The same over another environment (`variable` returns the value, or nullptr when unset).
std::vector<std::string> preferredLanguagesFromEnvironment(
    const std::function<const char*(const char* variable)>& variable);

}  // namespace glossweave
