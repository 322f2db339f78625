#include "base/secret_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace glossweave {

void wipeSecret(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

void wipeSecret(std::string& secret) noexcept {
  wipeSecret(secret.data(), secret.capacity());
  secret.clear();
}

void appendWipingOutgrown(std::string& buffer, std::string_view bytes) {
  const std::size_t needed = buffer.size() + bytes.size();
  if (needed > buffer.capacity()) {
    std::string larger;
    larger.reserve(std::max(needed, 2 * buffer.capacity()));
    larger.append(buffer);
    wipeSecret(buffer);
    buffer.swap(larger);
  }
  buffer.append(bytes);
}

namespace {

// At least one page, always room for `size` bytes.
std::size_t mappedSize(std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page) / page * page;
}

void* mapPages(std::size_t mapped, bool& excludedFromDumps, bool& locked) {
  void* pages = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  excludedFromDumps = ::madvise(pages, mapped, MADV_DONTDUMP) == 0;
  // Not fatal: a low memory-lock limit only lets the kernel swap the page out.
  locked = ::mlock(pages, mapped) == 0;
  return pages;
}

void unmapPages(void* pages, std::size_t mapped, bool locked) noexcept {
  wipeSecret(pages, mapped);
  if (locked) ::munlock(pages, mapped);
  ::munmap(pages, mapped);
}

}  // namespace

void* allocateSecretPages(std::size_t size) {
  bool excluded = false;
  bool locked = false;
  return mapPages(mappedSize(size), excluded, locked);
}

void releaseSecretPages(void* data, std::size_t size) noexcept {
  // munlock of pages that were never locked changes nothing.
  if (data != nullptr) unmapPages(data, mappedSize(size), true);
}

SecretString::SecretString(std::string_view text) : size_(text.size()), mapped_(mappedSize(text.size())) {
  data_ = static_cast<char*>(mapPages(mapped_, excludedFromDumps_, locked_));
  if (!text.empty()) std::memcpy(data_, text.data(), text.size());
}

SecretString::~SecretString() {
  unmapPages(data_, mapped_, locked_);
}

}  // namespace glossweave
