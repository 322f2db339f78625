#pragma once

// Objects handed from one thread to another through a library the thread sanitizer does not see
// into (GLib's main-context queue is locked inside GLib, which is not built for it): the sender
// marks the object released before it lets go of it, and the receiver acquires it before its first
// touch, so that what the sender wrote is ordered before what the receiver reads. A lock of our own
// cannot stand in for this: the receiver's first touch of a lock made by the sender is itself
// unordered. These mark nothing in other builds.

#if defined(__SANITIZE_THREAD__)
#define GLOSSWEAVE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GLOSSWEAVE_THREAD_SANITIZER 1
#endif
#endif

#if defined(GLOSSWEAVE_THREAD_SANITIZER)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace glossweave {

inline void handOverRelease([[maybe_unused]] void* object) {
#if defined(GLOSSWEAVE_THREAD_SANITIZER)
  __tsan_release(object);
#endif
}

inline void handOverAcquire([[maybe_unused]] void* object) {
#if defined(GLOSSWEAVE_THREAD_SANITIZER)
  __tsan_acquire(object);
#endif
}

}  // namespace glossweave
