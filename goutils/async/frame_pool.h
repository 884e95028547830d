// Memory for coroutine frames. An event loop makes and ends several frames
// for every request; a thread that asked for it (EnableFrameCache) keeps the
// frames freed on it, by size, and hands them out again instead of going
// through the general allocator each time. A frame may be freed on any
// thread; it joins that thread's cache when it has one. Each cache holds at
// most kMaxCachedFrameBytes. It is meant for threads that live as long as
// the process (the transport's loops): what a cache holds when its thread
// ends is not freed. (In AddressSanitizer builds every frame goes to the
// general allocator, so that a use after free is still caught.)
#pragma once

#include <cstddef>

namespace goutils::async::detail {

inline constexpr std::size_t kMaxCachedFrameBytes = 1 << 20;
// Frames larger than this are never cached.
inline constexpr std::size_t kMaxCachedFrameSize = 2048;

// Gives the calling thread a frame cache. Allocates nothing.
void EnableFrameCache() noexcept;

void* AllocateFrame(std::size_t size);
// `size` is the one given to AllocateFrame.
void FreeFrame(void* frame, std::size_t size) noexcept;

}  // namespace goutils::async::detail
