#include "base/secret_memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace glossweave {

void wipeSecret(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

void wipeSecret(std::string& secret) noexcept {
  wipeSecret(secret.data(), secret.capacity());
  secret.clear();
}

namespace {

// Zeroes every vector register this processor has. The registers are caller-saved, so no caller
// expects them kept over a call.
[[gnu::noinline]] void clearVectorRegisters() noexcept {
#if defined(__x86_64__)
  static const int kind = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return 2;
    if (__builtin_cpu_supports("avx")) return 1;
    return 0;
  }();
  if (kind >= 1) {
    // ymm0-15 whole, and zmm0-15 too where they exist.
    asm volatile("vzeroall" ::: "memory");
  } else {
    asm volatile(
        "pxor %%xmm0, %%xmm0\n pxor %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n pxor %%xmm3, %%xmm3\n"
        "pxor %%xmm4, %%xmm4\n pxor %%xmm5, %%xmm5\n pxor %%xmm6, %%xmm6\n pxor %%xmm7, %%xmm7\n"
        "pxor %%xmm8, %%xmm8\n pxor %%xmm9, %%xmm9\n pxor %%xmm10, %%xmm10\n pxor %%xmm11, %%xmm11\n"
        "pxor %%xmm12, %%xmm12\n pxor %%xmm13, %%xmm13\n pxor %%xmm14, %%xmm14\n pxor %%xmm15, %%xmm15\n" ::
            : "memory");
  }
  if (kind == 2) {
    // glibc's AVX-512 string functions work in zmm16-31, which vzeroall leaves alone.
    asm volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n vpxord %%zmm17, %%zmm17, %%zmm17\n"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n vpxord %%zmm19, %%zmm19, %%zmm19\n"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n vpxord %%zmm21, %%zmm21, %%zmm21\n"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n vpxord %%zmm23, %%zmm23, %%zmm23\n"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n vpxord %%zmm25, %%zmm25, %%zmm25\n"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n vpxord %%zmm27, %%zmm27, %%zmm27\n"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n vpxord %%zmm29, %%zmm29, %%zmm29\n"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n vpxord %%zmm31, %%zmm31, %%zmm31\n" ::
            : "memory");
  }
#endif
}

}  // namespace

namespace {

// The lowest address of the calling thread's usable stack (above its guard), asked once per thread;
// 0 when the system cannot tell.
std::uintptr_t stackFloor() noexcept {
  thread_local const std::uintptr_t floor = [] {
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return std::uintptr_t{0};
    void* lowest = nullptr;
    std::size_t size = 0;
    const bool known = ::pthread_attr_getstack(&attributes, &lowest, &size) == 0;
    ::pthread_attr_destroy(&attributes);
    return known ? reinterpret_cast<std::uintptr_t>(lowest) : std::uintptr_t{0};
  }();
  return floor;
}

// Room left for the scrub itself (explicit_bzero's frame, a signal's) above the stack's floor.
constexpr std::size_t kStackReserve = 16 * 1024;

}  // namespace

[[gnu::noinline]] void scrubStackAndRegisters() noexcept {
  // The overwritten bytes are this frame, below the caller's; what lies under them is not reached.
  // A thread's stack may be smaller than the scrub (a small `ulimit -s`): the scrub stops short of
  // its end, since below it lies the guard page or, past a gap, another mapping.
  std::size_t depth = kScrubbedStackBytes;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (const std::uintptr_t floor = stackFloor(); floor != 0) {
    const std::uintptr_t room = here > floor + kStackReserve ? here - floor - kStackReserve : 0;
    depth = std::min<std::size_t>(depth, room);
  }
  if (depth > 0) {
    auto* below = static_cast<unsigned char*>(__builtin_alloca(depth));
    ::explicit_bzero(below, depth);
    asm volatile("" : : "r"(below) : "memory");
  }
  clearVectorRegisters();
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

std::size_t pageSize() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Whole pages, at least one, with room for `size` bytes.
std::size_t pagesFor(std::size_t size) {
  const std::size_t page = pageSize();
  return std::max<std::size_t>(1, (size + page - 1) / page) * page;
}

// Marks fresh pages as secret pages. Whether they are left out of dumps is the one outcome that
// matters to a caller; the rest is best effort: a kernel before 4.14 has no MADV_WIPEONFORK, and a low
// memory-lock limit only lets the kernel swap the pages out.
bool makeSecret(void* pages, std::size_t size) {
  const bool excluded = ::madvise(pages, size, MADV_DONTDUMP) == 0;
  ::madvise(pages, size, MADV_WIPEONFORK);
  ::mlock(pages, size);
  return excluded;
}

// Wipes and unmaps pages; munlock of pages that were never locked changes nothing.
void unmapSecret(void* pages, std::size_t size) noexcept {
  wipeSecret(pages, size);
  ::munlock(pages, size);
  ::munmap(pages, size);
}

// Maps `size` bytes (whole pages) aligned to `alignment` (a power of two, at least a page).
void* mapAligned(std::size_t size, std::size_t alignment) {
  const std::size_t reserved = size + alignment - pageSize();
  void* mapped = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::uintptr_t end = start + reserved;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  return reinterpret_cast<void*>(aligned);
}

// The secret heap: small blocks are carved from slabs, each a run of secret pages aligned to its own
// size, so that a block finds its slab by masking its address. A slab holds blocks of one size; its
// header (no secret: counts, links and which blocks are handed out) sits at its start. Freed blocks
// are wiped and chained through their first word.
//
// A forked child's copy of every secret page reads zero (MADV_WIPEONFORK), headers included. The child
// therefore starts with an empty heap: the slabs it inherited are forgotten, their blocks stay mapped
// (zeroed) for whatever still points at them, and releasing one changes nothing. A slab made in the
// child carries its mark, which tells the two apart.
constexpr std::size_t kSlabSize = 16 * 1024;
constexpr std::size_t kSlabHeader = 192;
constexpr std::uint64_t kSlabMark = 0x5ec2'e75a'b5ec'2e75;
constexpr std::array<std::size_t, 24> kBlockSizes{16,  32,  48,  64,   80,   96,   112,  128,
                                                  160, 192, 224, 256,  320,  384,  448,  512,
                                                  640, 768, 896, 1024, 1280, 1536, 1792, 2048};
constexpr std::size_t kMostBlocksInASlab = (kSlabSize - kSlabHeader) / kBlockSizes.front();

struct Slab {
  std::uint64_t mark = kSlabMark;  // zero in a forked child, whose copy of the slab was wiped
  Slab* previous = nullptr;        // among the slabs of its size with a free block
  Slab* next = nullptr;
  void* freed = nullptr;      // wiped blocks given back
  std::size_t sizeClass = 0;  // index into kBlockSizes
  std::size_t used = 0;       // blocks handed out
  std::size_t untouched = 0;  // blocks never handed out, from the end of the slab
  bool listed = false;        // in its size's list
  // One bit a block, set while it is handed out: a block released twice, or an address that is no
  // block, would otherwise corrupt the free chain.
  std::array<std::uint64_t, (kMostBlocksInASlab + 63) / 64> handedOut{};
};
static_assert(sizeof(Slab) <= kSlabHeader);

[[noreturn]] void misuse(const char* what) noexcept {
  static constexpr char kPrefix[] = "secret heap: ";
  [[maybe_unused]] auto a = ::write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  [[maybe_unused]] auto b = ::write(STDERR_FILENO, what, std::strlen(what));
  [[maybe_unused]] auto c = ::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

class SecretHeap {
 public:
  void* allocate(std::size_t size, bool& excludedFromDumps) {
    if (size == 0) size = 1;
    const auto found = std::lower_bound(kBlockSizes.begin(), kBlockSizes.end(), size);
    if (found == kBlockSizes.end()) {
      const std::size_t mapped = pagesFor(size);
      void* pages = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (pages == MAP_FAILED) throw std::bad_alloc();
      excludedFromDumps = makeSecret(pages, mapped);
      std::lock_guard lock(mutex_);
      mapped_ += mapped;
      return pages;
    }
    const auto sizeClass = static_cast<std::size_t>(found - kBlockSizes.begin());
    std::lock_guard lock(mutex_);
    Slab* slab = available_[sizeClass];
    if (slab == nullptr) slab = newSlab(sizeClass);
    excludedFromDumps = excludedFromDumps_;
    void* block = nullptr;
    if (slab->freed != nullptr) {
      block = slab->freed;
      std::memcpy(&slab->freed, block, sizeof(void*));
      std::memset(block, 0, sizeof(void*));
    } else {
      --slab->untouched;
      block = reinterpret_cast<char*>(slab) + kSlabHeader + slab->untouched * kBlockSizes[sizeClass];
    }
    const std::size_t index = indexOf(slab, block);
    slab->handedOut[index / 64] |= std::uint64_t{1} << (index % 64);
    ++slab->used;
    if (slab->freed == nullptr && slab->untouched == 0) unlist(slab);
    return block;
  }

  void release(void* block, std::size_t size) noexcept {
    if (size == 0) size = 1;
    const auto found = std::lower_bound(kBlockSizes.begin(), kBlockSizes.end(), size);
    if (found == kBlockSizes.end()) {
      const std::size_t mapped = pagesFor(size);
      unmapSecret(block, mapped);
      std::lock_guard lock(mutex_);
      mapped_ -= mapped;
      return;
    }
    auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(kSlabSize - 1));
    std::lock_guard lock(mutex_);
    // A block of a slab from before a fork: the child's copy is zero already and belongs to no list.
    if (slab->mark != kSlabMark) return;
    const auto offset = static_cast<std::size_t>(static_cast<char*>(block) - reinterpret_cast<char*>(slab));
    if (slab->sizeClass != static_cast<std::size_t>(found - kBlockSizes.begin()) || offset < kSlabHeader ||
        (offset - kSlabHeader) % *found != 0)
      misuse("a released address is no block of its size");
    const std::size_t index = indexOf(slab, block);
    std::uint64_t& word = slab->handedOut[index / 64];
    const std::uint64_t bit = std::uint64_t{1} << (index % 64);
    if ((word & bit) == 0) misuse("double free of a secret block");
    word &= ~bit;
    wipeSecret(block, *found);
    std::memcpy(block, &slab->freed, sizeof(void*));
    slab->freed = block;
    --slab->used;
    if (!slab->listed) list(slab);
    // An empty slab goes, unless it is the only one of its size left with room: the next secret of
    // that size would map it again at once.
    if (slab->used == 0 && (slab->next != nullptr || slab->previous != nullptr)) {
      unlist(slab);
      unmapSecret(slab, kSlabSize);
      mapped_ -= kSlabSize;
      slabBytes_ -= kSlabSize;
    }
  }

  std::size_t mapped() {
    std::lock_guard lock(mutex_);
    return mapped_;
  }

  // Around fork(): no other thread is inside the heap while the process is copied, and the child
  // starts with no slab (every one it inherited reads zero).
  void beforeFork() { mutex_.lock(); }
  void afterForkInParent() { mutex_.unlock(); }
  void afterForkInChild() {
    available_.fill(nullptr);
    mapped_ -= slabBytes_;
    slabBytes_ = 0;
    mutex_.unlock();
  }

 private:
  static std::size_t indexOf(const Slab* slab, const void* block) {
    return static_cast<std::size_t>(static_cast<const char*>(block) - reinterpret_cast<const char*>(slab) -
                                    kSlabHeader) /
           kBlockSizes[slab->sizeClass];
  }

  Slab* newSlab(std::size_t sizeClass) {
    void* pages = mapAligned(kSlabSize, kSlabSize);
    excludedFromDumps_ = makeSecret(pages, kSlabSize) && excludedFromDumps_;
    mapped_ += kSlabSize;
    slabBytes_ += kSlabSize;
    auto* slab = new (pages) Slab;
    slab->sizeClass = sizeClass;
    slab->untouched = (kSlabSize - kSlabHeader) / kBlockSizes[sizeClass];
    list(slab);
    return slab;
  }

  void list(Slab* slab) {
    Slab*& head = available_[slab->sizeClass];
    slab->previous = nullptr;
    slab->next = head;
    if (head != nullptr) head->previous = slab;
    head = slab;
    slab->listed = true;
  }

  void unlist(Slab* slab) {
    if (slab->previous != nullptr) {
      slab->previous->next = slab->next;
    } else {
      available_[slab->sizeClass] = slab->next;
    }
    if (slab->next != nullptr) slab->next->previous = slab->previous;
    slab->previous = slab->next = nullptr;
    slab->listed = false;
  }

  std::mutex mutex_;
  std::array<Slab*, kBlockSizes.size()> available_{};
  std::size_t mapped_ = 0;
  std::size_t slabBytes_ = 0;      // of mapped_, in slabs
  bool excludedFromDumps_ = true;  // every slab so far
};

// Never destroyed: secrets held by objects of static storage may be released after any destructor.
SecretHeap& secretHeap() {
  static auto* heap = [] {
    auto* made = new SecretHeap;
    ::pthread_atfork([] { secretHeap().beforeFork(); }, [] { secretHeap().afterForkInParent(); },
                     [] { secretHeap().afterForkInChild(); });
    return made;
  }();
  return *heap;
}

}  // namespace

void* allocateSecret(std::size_t size) {
  bool excluded = false;
  return secretHeap().allocate(size, excluded);
}

void releaseSecret(void* data, std::size_t size) noexcept {
  if (data != nullptr) secretHeap().release(data, size);
}

std::size_t secretBytesMapped() {
  return secretHeap().mapped();
}

SecretString::SecretString(std::string_view text) : size_(text.size()) {
  data_ = static_cast<char*>(secretHeap().allocate(size_, excludedFromDumps_));
  if (!text.empty()) std::memcpy(data_, text.data(), text.size());
}

SecretString::~SecretString() {
  releaseSecret(data_, size_);
}

}  // namespace glossweave
