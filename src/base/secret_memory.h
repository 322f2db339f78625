#pragma once

// Secrets in memory (API keys, access tokens): every copy is wiped when its use ends, so that no freed
// buffer still holds one, and a secret kept for longer lives in pages that a core dump leaves out.

#include <cstddef>
#include <string>
#include <string_view>

namespace glossweave {

// Overwrites `size` bytes with zeros in a way the compiler may not drop.
void wipeSecret(void* data, std::size_t size) noexcept;
// Overwrites the string's whole buffer (its capacity: a longer value held earlier may have left bytes
// past the end) and empties it.
void wipeSecret(std::string& secret) noexcept;

// Appends `bytes` to `buffer`; when the buffer must grow, the outgrown one is wiped before it is
// released (a plain append would free it with what it held). Grows by doubling, as an append does.
void appendWipingOutgrown(std::string& buffer, std::string_view bytes);

// Wipes a string when the scope that holds it ends, however it ends (a return, an exception, or the
// destruction of a coroutine frame that never resumes).
class ScopedSecretWipe {
 public:
  explicit ScopedSecretWipe(std::string& secret) : secret_(secret) {}
  ~ScopedSecretWipe() { wipeSecret(secret_); }
  ScopedSecretWipe(const ScopedSecretWipe&) = delete;
  ScopedSecretWipe& operator=(const ScopedSecretWipe&) = delete;

 private:
  std::string& secret_;
};

// Pages mapped for one secret buffer of at least `size` bytes: left out of core dumps, kept out of
// swap where the memory-lock limit allows, zeroed. Throws std::bad_alloc when nothing can be mapped.
void* allocateSecretPages(std::size_t size);
// Wipes and unmaps pages from allocateSecretPages(size).
void releaseSecretPages(void* data, std::size_t size) noexcept;

// An allocator for a container that holds a secret while it grows (the key being typed): every buffer
// lives in pages of its own (allocateSecretPages), and a buffer given up is wiped before it is unmapped.
template <typename T>
struct SecretAllocator {
  using value_type = T;
  SecretAllocator() = default;
  template <typename U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) { return static_cast<T*>(allocateSecretPages(count * sizeof(T))); }
  void deallocate(T* data, std::size_t count) noexcept { releaseSecretPages(data, count * sizeof(T)); }
  // Any buffer can be released through any instance.
  friend bool operator==(const SecretAllocator&, const SecretAllocator&) noexcept { return true; }
};

// A secret kept while its owner lives (the key of a connected provider). Its bytes live in pages of
// their own, mapped for it alone: marked to stay out of core dumps (MADV_DONTDUMP), kept out of swap
// where the memory-lock limit allows (mlock), and wiped before they are unmapped. Immutable; share it
// through a pointer rather than copying the text.
class SecretString {
 public:
  explicit SecretString(std::string_view text);
  ~SecretString();
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  std::string_view view() const { return {data_, size_}; }
  // A copy for one use; the caller wipes it when the use ends.
  std::string copy() const { return std::string(view()); }
  // Whether the pages are left out of core dumps (false only when the kernel refused).
  bool isExcludedFromDumps() const { return excludedFromDumps_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
  bool excludedFromDumps_ = false;
  bool locked_ = false;
};

}  // namespace glossweave
