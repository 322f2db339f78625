// Secret pages: every secret, however short, lives in them (never in a string object's inner buffer);
// a forked child finds them zeroed; many small secrets share pages rather than taking one each.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "base/secret_json.h"
#include "base/secret_memory.h"
#include "support/dumpable_memory.h"

namespace glossweave {
namespace {

using testing::bytesExcludedFromDumps;
using testing::inDumpableMemory;

// Random hexadecimal digits made straight into secret pages, so that the test's own copy is in no
// dumpable memory.
class RandomSecret {
 public:
  explicit RandomSecret(std::size_t length) {
    std::random_device random;
    text_.reserve(length);
    for (std::size_t i = 0; i < length; ++i) text_.push_back("0123456789abcdef"[random() % 16]);
  }
  std::string_view view() const { return {text_.data(), text_.size()}; }

 private:
  std::vector<char, SecretAllocator<char>> text_;
};

TEST(SecretTextTest, AShortSecretIsInNoDumpableMemoryHoweverItIsHeld) {
  for (const std::size_t length : {1u, 12u, 15u, 16u}) {
    SCOPED_TRACE(length);
    const RandomSecret secret(length);
    SecretText text(secret.view());
    SecretText copy = text;
    SecretText moved = std::move(copy);
    SecretText assigned;
    assigned = moved;
    SecretText moveAssigned;
    moveAssigned = std::move(assigned);
    copy = std::string_view(secret.view());  // a moved-from text takes new text into secret pages too
    for (const SecretText* held : {&text, &moved, &moveAssigned, &copy}) {
      const auto* data = held->data();
      const auto* object = reinterpret_cast<const char*>(held);
      EXPECT_FALSE(data >= object && data < object + sizeof(SecretText))
          << "the text is in the string object's own buffer";
      EXPECT_EQ(std::string_view(*held), secret.view());
    }
    // Twelve random digits or more occur nowhere else by chance.
    if (length >= 12) {
      EXPECT_FALSE(inDumpableMemory(secret.view()));
      // The scan does see a short copy in a plain string on the stack.
      std::string plain(secret.view());
      asm volatile("" : : "r"(plain.data()) : "memory");  // the copy is really made
      EXPECT_TRUE(inDumpableMemory(secret.view()));
      wipeSecret(plain);
    }
  }
}

TEST(SecretPagesTest, AForkedChildFindsThemZeroed) {
  const RandomSecret secret(32);
  const SecretText text(secret.view());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool zeroed = true;
    for (const char c : std::string_view(text.data(), text.size())) zeroed = zeroed && c == '\0';
    ::_exit(zeroed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child read the secret";
  EXPECT_EQ(std::string_view(text), secret.view()) << "the parent's own copy stays";
}

// The child's heap is sound: what it inherited reads zero and can still be released, and it allocates,
// writes and releases secrets of its own of every size, the inherited blocks' sizes included. (Its
// inherited slab headers read zero: a heap that kept using them handed out a block inside a header
// and crashed on the next allocation.)
TEST(SecretPagesTest, AForkedChildKeepsAWorkingHeapOfItsOwn) {
  std::vector<SecretText> inherited;
  for (const std::size_t length : {16u, 40u, 100u, 700u, 5000u})
    inherited.emplace_back(std::string(length, 'p'));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    for (const SecretText& text : inherited) {
      for (const char c : std::string_view(text.data(), text.size())) failures += c != '\0' ? 1 : 0;
    }
    std::vector<SecretText> own;
    for (int round = 0; round < 3; ++round) {
      for (const std::size_t length : {16u, 17u, 40u, 100u, 700u, 2048u, 5000u}) {
        for (int i = 0; i < 50; ++i) own.emplace_back(std::string(length, static_cast<char>('a' + i % 26)));
      }
      inherited.clear();  // released in the child: changes nothing
      for (std::size_t i = 0; i < own.size(); ++i) {
        const char expected = static_cast<char>('a' + (i % 50) % 26);
        for (const char c : std::string_view(own[i].data(), own[i].size())) failures += c != expected ? 1 : 0;
      }
      own.clear();
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child crashed (signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's secrets were not what it wrote";
  for (const SecretText& text : inherited)
    EXPECT_EQ(std::string_view(text).find_first_not_of('p'), std::string_view::npos);
}

TEST(SecretPagesDeathTest, ABlockReleasedTwiceOrAnAddressThatIsNoBlockStopsTheProcess) {
  // A forked death test would find the block wiped and forgotten, as any forked child does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* block = allocateSecret(24);
  releaseSecret(block, 24);
  EXPECT_DEATH(releaseSecret(block, 24), "double free of a secret block");
  void* other = allocateSecret(24);
  EXPECT_DEATH(releaseSecret(static_cast<char*>(other) + 8, 24), "no block of its size");
  EXPECT_DEATH(releaseSecret(other, 100), "no block of its size");
  releaseSecret(other, 24);
}

#if defined(__x86_64__)
// A copy of the key on a frame 4 KiB below the caller's, left there when it returns, and the key in
// vector registers: what a library function's lazily bound first call leaves (its resolver saves
// every vector register on the stack).
[[gnu::noinline]] void leaveDeeper(std::string_view key) {
  char copy[64];
  std::memcpy(copy, key.data(), key.size());
  asm volatile("" : : "r"(copy) : "memory");
  asm volatile("movdqu (%0), %%xmm0\n movdqu 16(%0), %%xmm5\n movdqu (%0), %%xmm15"
               :
               : "r"(key.data())
               : "xmm0", "xmm5", "xmm15", "memory");
}
[[gnu::noinline]] void leaveACopyBelow(std::string_view key) {
  char pad[4096];
  asm volatile("" : : "r"(pad) : "memory");
  leaveDeeper(key);
}

// Whether the dead stack from 1 KiB to 60 KiB below this call holds `needle`, read byte by byte.
[[gnu::noinline]] __attribute__((no_sanitize_address)) bool deadStackHolds(std::string_view needle) {
  const auto* top = static_cast<const volatile char*>(__builtin_frame_address(0)) - 1024;
  for (std::size_t offset = needle.size(); offset < 60 * 1024; ++offset) {
    std::size_t matched = 0;
    while (matched < needle.size() &&
           top[static_cast<std::ptrdiff_t>(matched) - static_cast<std::ptrdiff_t>(offset)] == needle[matched])
      ++matched;
    if (matched == needle.size()) return true;
  }
  return false;
}

TEST(SecretPagesTest, AScrubLeavesNoKeyOnTheDeadStackOrInTheVectorRegisters) {
  const RandomSecret secret(32);
  const std::string_view key = secret.view();
  alignas(16) unsigned char held[48];
  auto heldKey = [&] {
    const std::string_view registers(reinterpret_cast<const char*>(held), sizeof held);
    const bool found = registers.find(key.substr(0, 16)) != std::string_view::npos ||
                       registers.find(key.substr(16)) != std::string_view::npos;
    wipeSecret(held, sizeof held);
    return found;
  };

  leaveACopyBelow(key);
  asm volatile("movdqu %%xmm0, (%0)\n movdqu %%xmm5, 16(%0)\n movdqu %%xmm15, 32(%0)"
               :
               : "r"(held)
               : "memory");
  EXPECT_TRUE(heldKey()) << "the registers did not take the key";
  EXPECT_TRUE(deadStackHolds(key)) << "the check does not see a copy on the dead stack";

  leaveACopyBelow(key);
  scrubStackAndRegisters();
  asm volatile("movdqu %%xmm0, (%0)\n movdqu %%xmm5, 16(%0)\n movdqu %%xmm15, 32(%0)"
               :
               : "r"(held)
               : "memory");
  EXPECT_FALSE(heldKey()) << "a vector register still holds the key";
  EXPECT_FALSE(deadStackHolds(key)) << "the dead stack still holds the key";
}
#endif

// A tree of many small secrets costs bytes per secret, not pages: here 4,000 strings and their nodes
// take far less than the 4,000 pages (16 MiB) that a page per buffer would take.
// A thread with a small stack (a small `ulimit -s` gives every thread one): the scrub stays within it.
TEST(SecretPagesTest, AScrubOnASmallStackStaysWithinIt) {
  for (const std::size_t size : {std::size_t{48} * 1024, std::size_t{64} * 1024, std::size_t{72} * 1024}) {
    SCOPED_TRACE(size);
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_attr_init(&attributes), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attributes, size), 0);
    pthread_t thread;
    ASSERT_EQ(::pthread_create(
                  &thread, &attributes,
                  [](void*) -> void* {
                    scrubStackAndRegisters();
                    scrubStackAndRegisters();
                    return nullptr;
                  },
                  nullptr),
              0);
    ::pthread_attr_destroy(&attributes);
    EXPECT_EQ(::pthread_join(thread, nullptr), 0);
  }
}

TEST(SecretPagesTest, ManySmallSecretsShareTheirPages) {
  std::string text = "[";
  for (int i = 0; i < 4000; ++i) text += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\"";
  text += "]";
  const std::size_t before = bytesExcludedFromDumps();
  const SecretJSON tree = parseSecretJSON(text);
  ASSERT_EQ(tree.size(), 4000u);
  const std::size_t used = bytesExcludedFromDumps() - before;
  EXPECT_LT(used, 1024u * 1024u) << used << " bytes of secret pages";
}

}  // namespace
}  // namespace glossweave
