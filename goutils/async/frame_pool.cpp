#include "goutils/async/frame_pool.h"

#include <new>
#include <utility>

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

struct Cache {
  Cached* heads[kClasses] = {};
  std::size_t bytes = 0;
  ~Cache();
};

// Trivially destructible, so that it can still be read after `cache` ended.
thread_local bool cache_ended = false;
thread_local Cache cache;

Cache::~Cache() {
  cache_ended = true;
  for (Cached*& head : heads) {
    while (head != nullptr) ::operator delete(std::exchange(head, head->next));
  }
}

// The class of a frame of `size` bytes, or kClasses when it is not cached.
std::size_t ClassOf(std::size_t size) {
  if (!kCache || size == 0 || size > kMaxCachedFrameSize) return kClasses;
  return (size - 1) / kGranule;
}

}  // namespace

void* AllocateFrame(std::size_t size) {
  const std::size_t c = ClassOf(size);
  if (c == kClasses || cache_ended) return ::operator new(size);
  Cache& k = cache;
  if (Cached* frame = k.heads[c]) {
    k.heads[c] = frame->next;
    k.bytes -= (c + 1) * kGranule;
    return frame;
  }
  return ::operator new((c + 1) * kGranule);
}

void FreeFrame(void* frame, std::size_t size) noexcept {
  const std::size_t c = ClassOf(size);
  if (c == kClasses || cache_ended || cache.bytes + (c + 1) * kGranule > kMaxCachedFrameBytes) {
    ::operator delete(frame);
    return;
  }
  Cache& k = cache;
  k.heads[c] = new (frame) Cached{k.heads[c]};
  k.bytes += (c + 1) * kGranule;
}

}  // namespace goutils::async::detail
