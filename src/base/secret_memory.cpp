#include "base/secret_memory.h"

#include <sys/mman.h>
#include <unistd.h>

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

SecretString::SecretString(std::string_view text) : size_(text.size()) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  mapped_ = (text.size() + page) / page * page;  // at least one page, always room for the text
  void* pages = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(pages);
  excludedFromDumps_ = ::madvise(pages, mapped_, MADV_DONTDUMP) == 0;
  // Not fatal: a low memory-lock limit only lets the kernel swap the page out.
  locked_ = ::mlock(pages, mapped_) == 0;
  if (!text.empty()) std::memcpy(data_, text.data(), text.size());
}

SecretString::~SecretString() {
  wipeSecret(data_, mapped_);
  if (locked_) ::munlock(data_, mapped_);
  ::munmap(data_, mapped_);
}

}  // namespace glossweave
