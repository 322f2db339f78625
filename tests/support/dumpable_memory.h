#pragma once

// Reading the process's own memory as a core dump would hold it, for tests that check that a secret
// left no copy behind. The memory is read through /proc/self/mem, region by region, leaving out the
// regions marked to stay out of dumps (MADV_DONTDUMP), where a test keeps its own copy of the secret.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace glossweave::testing {

// Where `needle` occurs in readable memory of this process that a core dump would hold: the region's
// name ("[heap]", "[stack]", a file, or "anonymous") and the address; nothing when it occurs nowhere.
// Huge reservations (the sanitizer's shadow) hold no data of the program and are passed over. The
// answer never holds the needle itself.
std::optional<std::string> whereInDumpableMemory(std::string_view needle);

inline bool inDumpableMemory(std::string_view needle) {
  return whereInDumpableMemory(needle).has_value();
}

// The bytes of this process's memory that are marked to stay out of dumps (the secret pages and the
// tests' own): the sum of the regions' sizes.
std::size_t bytesExcludedFromDumps();

}  // namespace glossweave::testing
