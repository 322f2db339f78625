#pragma once

// Secrets in memory (API keys, access tokens): every copy is wiped when its use ends, so that no freed
// buffer still holds one, and a secret kept for longer lives in secret pages: pages that a core dump
// leaves out (MADV_DONTDUMP), that a forked child gets zeroed (MADV_WIPEONFORK), kept out of swap where
// the memory-lock limit allows (mlock), and wiped before they are given back.

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// A block of at least `size` bytes in secret pages, zeroed. Small blocks share pages: they are carved
// from slabs of secret pages kept per block size, so that many small secrets (the strings and nodes
// of a parsed token answer) cost bytes rather than pages each; a block larger than a slab's blocks has
// pages of its own. Thread-safe. Throws std::bad_alloc when nothing can be mapped.
void* allocateSecret(std::size_t size);
// Wipes and gives back a block of allocateSecret(size); a slab whose blocks are all given back is
// unmapped (one per block size is kept for the next secret).
void releaseSecret(void* data, std::size_t size) noexcept;

// How deep below its caller scrubStackAndRegisters() overwrites the stack.
inline constexpr std::size_t kScrubbedStackBytes = 64 * 1024;

// Overwrites the calling thread's stack for kScrubbedStackBytes below the caller's frame (less on a
// stack too small for that: never past the stack's own end, less a reserve) and zeroes
// every vector register (xmm, ymm and zmm; the AVX-512 mask registers hold no data). Called when a
// step that may have handled a secret returns (each job of the worker pool, of a threaded executor
// and of the main executor), so that what the step left behind is gone before anything else runs:
// copies on dead stack frames below the caller (a buffer of a callee, or the vector registers that
// the dynamic linker's lazy resolver saves on a library function's first call), and key bytes still
// in the registers, which that resolver would save again. It works however the libraries were linked.
// Never inlined: its frame lies below its caller's. About a microsecond and a half.
void scrubStackAndRegisters() noexcept;

// How much secret memory is mapped, in bytes (slabs and blocks with pages of their own together).
std::size_t secretBytesMapped();

// An allocator for containers that hold secrets: every buffer lives in secret pages (allocateSecret),
// and a buffer given up is wiped first.
template <typename T>
struct SecretAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  SecretAllocator() = default;
  template <typename U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) { return static_cast<T*>(allocateSecret(count * sizeof(T))); }
  void deallocate(T* data, std::size_t count) noexcept { releaseSecret(data, count * sizeof(T)); }
  // Any buffer can be released through any instance.
  friend bool operator==(const SecretAllocator&, const SecretAllocator&) noexcept { return true; }
};

using SecretBasicString = std::basic_string<char, std::char_traits<char>, SecretAllocator<char>>;

// A string whose bytes are always in secret pages, however short. A plain string keeps up to 15 bytes
// in the string object itself, on the stack or in an ordinary heap block, where nothing wipes them:
// this one takes a buffer from the secret pages when it is made and never gives it up for the inner
// one (it has no shrink_to_fit). A moved-from text takes a fresh secret buffer. Anything else works as
// for std::string.
class SecretText : public SecretBasicString {
 public:
  SecretText() { reserve(kBeyondInnerBuffer); }
  SecretText(const char* text) : SecretText() { assign(text); }  // NOLINT: implicit as for std::string
  // Any argument list that assign() accepts: (text, count), (first, last), a string view, ...
  template <typename... Arguments>
  requires(sizeof...(Arguments) > 0 &&
           !(sizeof...(Arguments) == 1 &&
             (std::derived_from<std::remove_cvref_t<Arguments>, SecretText> && ...)) &&
           requires(SecretBasicString & text, Arguments&&... arguments) {
             text.assign(std::forward<Arguments>(arguments)...);
           }) explicit SecretText(Arguments&&... arguments)
      : SecretText() {
    assign(std::forward<Arguments>(arguments)...);
  }
  SecretText(const SecretText& other) : SecretText() { assign(other); }
  SecretText(SecretText&& other) noexcept : SecretBasicString(std::move(other)) {
    other.reserve(kBeyondInnerBuffer);
  }
  ~SecretText() = default;

  SecretText& operator=(const SecretText& other) {
    assign(other);  // into this text's own secret buffer
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    // The buffers are exchanged: each side keeps one in secret pages.
    SecretBasicString::swap(other);
    other.clear();
    return *this;
  }
  using SecretBasicString::operator=;

  void shrink_to_fit() = delete;

 private:
  // More than the string object's inner buffer holds (15 bytes in libstdc++).
  static constexpr std::size_t kBeyondInnerBuffer = 16;
};

// A secret kept while its owner lives (the key of a connected provider), in secret pages. Immutable;
// share it through a pointer rather than copying the text.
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
  bool excludedFromDumps_ = false;
};

}  // namespace glossweave
