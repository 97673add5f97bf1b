// Replacement of the global operator new / delete family that counts heap use.
//
// Scheme. Every block gets a header in front of the object that records the requested size and
// the block's malloc_usable_size(). The header is __STDCPP_DEFAULT_NEW_ALIGNMENT__ (16) bytes
// for ordinary new, so the object keeps malloc's alignment, and `alignment` bytes for an
// over-aligned new (posix_memalign of the whole block, object at base + alignment). Every
// delete, sized or not, reads the header; the size argument of a sized delete is not needed.
// A header is used rather than sized deletes alone because much code (libstdc++'s own, delete[]
// of trivial types) frees with the unsized forms. Cost: 16 bytes per block, `alignment` bytes
// per over-aligned block.
//   total_alloc += requested at each new (never decreases)
//   heap_alloc  += requested at new, -= the same at delete
//   heap_inuse  += usable size at new, -= the same at delete (whole blocks, header included)
// The figures are sums over per-thread-group shards of relaxed atomics, so concurrent
// allocating threads do not contend on one cache line. A read while other threads allocate is
// a moment's approximation; the live figures are clamped at zero for the rare read that sees a
// delete in one shard before the matching new in another.
//
// Not counted: C allocations (malloc/calloc/realloc by libcurl, OpenSSL, glibc). mallinfo2()
// would cover them but walks the allocator's free lists under its arena locks, which a health
// request should not do.
//
// Under ASan/TSan the sanitizer's malloc, posix_memalign, free and malloc_usable_size are used
// underneath, so overflows past the object and leaks are still reported; the sanitizers' own
// new/delete mismatch checks are lost because these definitions replace theirs.

#include "observability/memory_counters.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace kestrova::observability {
namespace {

struct BlockHeader {
  std::size_t requested;
  std::size_t usable;
};

constexpr std::size_t kDefaultAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(sizeof(BlockHeader) <= kDefaultAlignment);

constexpr std::size_t kShards = 32;

struct alignas(64) Shard {
  std::atomic<std::int64_t> totalAlloc{0};
  std::atomic<std::int64_t> heapAlloc{0};
  std::atomic<std::int64_t> heapInuse{0};
};

// Constant-initialised: usable by allocations made before any dynamic initialiser runs.
constinit Shard shards[kShards];
constinit std::atomic<unsigned> nextShard{0};
constinit thread_local unsigned threadShard = kShards;

Shard& myShard() {
  if (threadShard == kShards) {
    threadShard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  }
  return shards[threadShard];
}

std::size_t headerSize(std::size_t alignment) {
  return std::max(alignment, kDefaultAlignment);
}

void* tryAllocate(std::size_t size, std::size_t alignment) noexcept {
  const std::size_t header = headerSize(alignment);
  if (size > std::numeric_limits<std::size_t>::max() - header) return nullptr;
  void* base = nullptr;
  if (alignment <= kDefaultAlignment) {
    base = std::malloc(header + size);
  } else if (posix_memalign(&base, alignment, header + size) != 0) {
    base = nullptr;
  }
  if (base == nullptr) return nullptr;
  const BlockHeader record{size, malloc_usable_size(base)};
  char* object = static_cast<char*>(base) + header;
  std::memcpy(object - sizeof record, &record, sizeof record);
  Shard& shard = myShard();
  shard.totalAlloc.fetch_add(static_cast<std::int64_t>(record.requested),
                             std::memory_order_relaxed);
  shard.heapAlloc.fetch_add(static_cast<std::int64_t>(record.requested), std::memory_order_relaxed);
  shard.heapInuse.fetch_add(static_cast<std::int64_t>(record.usable), std::memory_order_relaxed);
  return object;
}

// The standard protocol: retry after each call of the installed new-handler, which frees
// memory, throws std::bad_alloc or ends the program. The service installs none, so in practice
// a failed allocation gives up at once.
void* allocate(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* object = tryAllocate(size, alignment)) return object;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* object = allocate(size, alignment);
  if (object == nullptr) throw std::bad_alloc();
  return object;
}

void* allocateOrNull(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {  // a new-handler's bad_alloc becomes the null result of the nothrow forms
    return nullptr;
  }
}

void release(void* object, std::size_t alignment) noexcept {
  if (object == nullptr) return;
  char* start = static_cast<char*>(object);
  BlockHeader record;
  std::memcpy(&record, start - sizeof record, sizeof record);
  Shard& shard = myShard();
  shard.heapAlloc.fetch_sub(static_cast<std::int64_t>(record.requested), std::memory_order_relaxed);
  shard.heapInuse.fetch_sub(static_cast<std::int64_t>(record.usable), std::memory_order_relaxed);
  std::free(start - headerSize(alignment));
}

std::size_t alignmentOf(std::align_val_t alignment) {
  return static_cast<std::size_t>(alignment);
}

}  // namespace

HeapFigures readHeapFigures() {
  HeapFigures figures;
  for (const Shard& shard : shards) {
    figures.totalAlloc += shard.totalAlloc.load(std::memory_order_relaxed);
    figures.heapAlloc += shard.heapAlloc.load(std::memory_order_relaxed);
    figures.heapInuse += shard.heapInuse.load(std::memory_order_relaxed);
  }
  figures.heapAlloc = std::max<std::int64_t>(0, figures.heapAlloc);
  figures.heapInuse = std::max<std::int64_t>(0, figures.heapInuse);
  return figures;
}

}  // namespace kestrova::observability

extern "C" void kestrova_memory_counters_anchor() {}

namespace ko = kestrova::observability;

void* operator new(std::size_t size) {
  return ko::allocateOrThrow(size, 0);
}
void* operator new[](std::size_t size) {
  return ko::allocateOrThrow(size, 0);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return ko::allocateOrNull(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ko::allocateOrNull(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return ko::allocateOrThrow(size, ko::alignmentOf(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return ko::allocateOrThrow(size, ko::alignmentOf(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return ko::allocateOrNull(size, ko::alignmentOf(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return ko::allocateOrNull(size, ko::alignmentOf(alignment));
}

void operator delete(void* object) noexcept {
  ko::release(object, 0);
}
void operator delete[](void* object) noexcept {
  ko::release(object, 0);
}
void operator delete(void* object, std::size_t) noexcept {
  ko::release(object, 0);
}
void operator delete[](void* object, std::size_t) noexcept {
  ko::release(object, 0);
}
void operator delete(void* object, const std::nothrow_t&) noexcept {
  ko::release(object, 0);
}
void operator delete[](void* object, const std::nothrow_t&) noexcept {
  ko::release(object, 0);
}
void operator delete(void* object, std::align_val_t alignment) noexcept {
  ko::release(object, ko::alignmentOf(alignment));
}
void operator delete[](void* object, std::align_val_t alignment) noexcept {
  ko::release(object, ko::alignmentOf(alignment));
}
void operator delete(void* object, std::size_t, std::align_val_t alignment) noexcept {
  ko::release(object, ko::alignmentOf(alignment));
}
void operator delete[](void* object, std::size_t, std::align_val_t alignment) noexcept {
  ko::release(object, ko::alignmentOf(alignment));
}
void operator delete(void* object, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  ko::release(object, ko::alignmentOf(alignment));
}
void operator delete[](void* object, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  ko::release(object, ko::alignmentOf(alignment));
}
