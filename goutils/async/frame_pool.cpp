#include "goutils/async/frame_pool.h"

#include <new>

namespace goutils::async::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCache = false;
#else
constexpr bool kCache = true;
#endif

// Sizes are rounded up to a multiple of kGranule; class c holds frames of
// (c + 1) * kGranule bytes.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kMaxCachedFrameSize / kGranule;

struct Cached {
  Cached* next;
};

// Trivially destructible, so that a thread needs no exit handler for it
// (registering one may fail for lack of memory).
struct Cache {
  Cached* heads[kClasses];
  std::size_t bytes;
};

thread_local bool cache_enabled = false;
thread_local Cache cache = {};

// The class of a frame of `size` bytes, or kClasses when it is not cached.
std::size_t ClassOf(std::size_t size) {
  if (!kCache || size == 0 || size > kMaxCachedFrameSize) return kClasses;
  return (size - 1) / kGranule;
}

}  // namespace

void EnableFrameCache() noexcept { cache_enabled = kCache; }

void* AllocateFrame(std::size_t size) {
  const std::size_t c = ClassOf(size);
  if (c == kClasses) return ::operator new(size);
  Cache& k = cache;
  // Always the whole size of the class, also without a cache here: the
  // frame may end in the cache of the thread that frees it.
  if (Cached* frame = cache_enabled ? k.heads[c] : nullptr) {
    k.heads[c] = frame->next;
    k.bytes -= (c + 1) * kGranule;
    return frame;
  }
  return ::operator new((c + 1) * kGranule);
}

void FreeFrame(void* frame, std::size_t size) noexcept {
  const std::size_t c = ClassOf(size);
  if (c == kClasses || !cache_enabled || cache.bytes + (c + 1) * kGranule > kMaxCachedFrameBytes) {
    ::operator delete(frame);
    return;
  }
  Cache& k = cache;
  k.heads[c] = new (frame) Cached{k.heads[c]};
  k.bytes += (c + 1) * kGranule;
}

}  // namespace goutils::async::detail
