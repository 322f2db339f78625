/*
 * Both functions parse /proc/self/smaps the same way: a header line opens a region, and the
 * VmFlags line that follows tells whether it stays out of dumps. The search first builds the full
 * region list, then reads each kept region in chunks through /proc/self/mem into a buffer of its
 * own and looks for the needle there. The byte count needs no list and adds up sizes as the lines
 * go by.
 */
#include "support/dumpable_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/secret_memory.h"

namespace glossweave::testing {

std::optional<std::string> whereInDumpableMemory(std::string_view needle) {
  struct Region {
    std::uintptr_t start = 0, end = 0;
    bool readable = false, excluded = false;
    std::string name;
  };
  std::vector<Region> regions;
  {
    std::ifstream smaps("/proc/self/smaps");
    for (std::string line; std::getline(smaps, line);) {
      std::istringstream fields(line);
      std::string range, permissions;
      fields >> range >> permissions;
      const auto dash = range.find('-');
      // A header line starts with a range such as "1000-3000" and four permission letters such as
      // "r-xp". Detail lines such as "Size:" have a colon in the first field.
      if (dash != std::string::npos && permissions.size() == 4 && range.find(':') == std::string::npos) {
        Region region;
        region.start = std::stoull(range.substr(0, dash), nullptr, 16);
        region.end = std::stoull(range.substr(dash + 1), nullptr, 16);
        region.readable = permissions[0] == 'r';
        std::string offset, device, inode;
        fields >> offset >> device >> inode;
        std::getline(fields >> std::ws, region.name);
        regions.push_back(region);
      } else if (line.starts_with("VmFlags:") && !regions.empty()) {
        // The added space lets " dd " match when it is the last flag on the line.
        regions.back().excluded = (line + " ").find(" dd ") != std::string::npos;
      }
    }
  }
  // The reading buffer is left out of dumps too, so that what it copies is not found again in it.
  constexpr std::size_t kChunk = 1 << 20;
  void* buffer = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Each failure returns text rather than nothing, so a search that could not run counts as a find
  // and a test cannot pass by it.
  if (buffer == MAP_FAILED) return "(no buffer to read memory into)";
  if (::madvise(buffer, kChunk, MADV_DONTDUMP) != 0) {
    ::munmap(buffer, kChunk);
    return "(the reading buffer cannot be left out of dumps)";
  }
  const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::optional<std::string> found;
  if (memory < 0) found = "(/proc/self/mem unreadable)";
  for (const Region& region : regions) {
    if (found) break;
    if (!region.readable || region.excluded || region.end - region.start > (std::uintptr_t{1} << 32) ||
        region.name == "[vvar]" || region.name == "[vsyscall]")
      continue;
    for (std::uintptr_t at = region.start; at < region.end && !found;) {
      const std::size_t wanted = std::min<std::uintptr_t>(kChunk, region.end - at);
      const ssize_t read = ::pread(memory, buffer, wanted, static_cast<off_t>(at));
      // A read that fails or gives nothing ends this region only, and the search goes on with the
      // next.
      if (read <= 0) break;
      if (const void* hit = ::memmem(buffer, static_cast<std::size_t>(read), needle.data(), needle.size())) {
        const std::uintptr_t address = at + static_cast<std::uintptr_t>(static_cast<const char*>(hit) -
                                                                        static_cast<const char*>(buffer));
        std::ostringstream where;
        where << (region.name.empty() ? "anonymous" : region.name) << " at 0x" << std::hex << address
              << " (region 0x" << region.start << "-0x" << region.end << ")";
        found = where.str();
      }
      // Overlap the chunks, so that a copy across a boundary is seen.
      at += static_cast<std::size_t>(read) > needle.size() ? static_cast<std::size_t>(read) - needle.size()
                                                           : static_cast<std::size_t>(read);
    }
  }
  if (memory >= 0) ::close(memory);
  // The buffer holds copies of whatever was scanned, so it is wiped while still mapped.
  wipeSecret(buffer, kChunk);
  ::munmap(buffer, kChunk);
  return found;
}

std::size_t bytesExcludedFromDumps() {
  std::size_t total = 0;
  std::size_t regionSize = 0;
  std::ifstream smaps("/proc/self/smaps");
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    const auto dash = range.find('-');
    if (dash != std::string::npos && permissions.size() == 4 && range.find(':') == std::string::npos) {
      // Kept until this region's VmFlags line arrives: "1000-3000" gives 0x2000, or 8192 bytes.
      regionSize =
          std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16);
    } else if (line.starts_with("VmFlags:") && (line + " ").find(" dd ") != std::string::npos) {
      total += regionSize;
    }
  }
  return total;
}

}  // namespace glossweave::testing
