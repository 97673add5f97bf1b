/*
 * Checks heap counters and the live-task count by reading them before, during and after a known
 * change and comparing the readings. The counters cover the whole process, so the tests look at
 * differences from a first reading, and anything allocated between two readings shows up in the
 * result. A release must leave the cumulative total alone, while the live bytes fall back by what
 * was freed. The last test applies the same pattern to LiveTask guards, with latches holding the
 * workers still while the count is read.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <latch>
#include <new>
#include <thread>
#include <vector>

#include "observability/health.h"
#include "common/live_tasks.h"
#include "observability/memory_counters.h"

namespace kestrova::observability {
namespace {

// Keeps the optimiser from dropping an allocation whose result is otherwise unused.
void* volatile escape = nullptr;

// Serves two purposes: the alignment plain operator new promises, and the smallest overhead per
// block that the heapInuse checks demand.
constexpr std::size_t kHeader = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// One way to allocate, paired with a release that fits it. The size goes to release as well, so
// that the sized forms can pass it on; the unsized ones ignore it. The alignment is what the
// returned address must be a multiple of, and it also widens the upper bound on heapInuse.
struct Form {
  const char* name;
  void* (*allocate)(std::size_t size);
  void (*release)(void* object, std::size_t size);
  std::size_t alignment;
};

// A block from an aligned form must be released with the same align_val_t, so a new row has to
// keep both lambdas and the alignment column in step. Nothrow blocks may go back through the
// ordinary delete, as the nothrow array row does.
const Form kForms[] = {
    {"new / delete", [](std::size_t n) { return ::operator new(n); },
     [](void* p, std::size_t) { ::operator delete(p); }, kHeader},
    {"new / sized delete", [](std::size_t n) { return ::operator new(n); },
     [](void* p, std::size_t n) { ::operator delete(p, n); }, kHeader},
    {"new[] / delete[]", [](std::size_t n) { return ::operator new[](n); },
     [](void* p, std::size_t) { ::operator delete[](p); }, kHeader},
    {"new[] / sized delete[]", [](std::size_t n) { return ::operator new[](n); },
     [](void* p, std::size_t n) { ::operator delete[](p, n); }, kHeader},
    {"nothrow new / delete", [](std::size_t n) { return ::operator new(n, std::nothrow); },
     [](void* p, std::size_t) { ::operator delete(p, std::nothrow); }, kHeader},
    {"nothrow new[] / delete[]", [](std::size_t n) { return ::operator new[](n, std::nothrow); },
     [](void* p, std::size_t) { ::operator delete[](p); }, kHeader},
    {"aligned 64 new / delete",
     [](std::size_t n) { return ::operator new (n, std::align_val_t{64}); },
     [](void* p, std::size_t) { ::operator delete (p, std::align_val_t{64}); }, 64},
    {"aligned 4096 new / sized delete",
     [](std::size_t n) { return ::operator new (n, std::align_val_t{4096}); },
     [](void* p, std::size_t n) { ::operator delete (p, n, std::align_val_t{4096}); }, 4096},
    {"aligned 128 new[] / delete[]",
     [](std::size_t n) { return ::operator new[](n, std::align_val_t{128}); },
     [](void* p, std::size_t n) { ::operator delete[](p, n, std::align_val_t{128}); }, 128},
    {"aligned 8 new / delete",  // an explicit alignment below the default one
     [](std::size_t n) { return ::operator new (n, std::align_val_t{8}); },
     [](void* p, std::size_t) { ::operator delete (p, std::align_val_t{8}); }, 8},
    {"aligned nothrow 256 new / delete",
     [](std::size_t n) { return ::operator new (n, std::align_val_t{256}, std::nothrow); },
     [](void* p, std::size_t) { ::operator delete (p, std::align_val_t{256}, std::nothrow); }, 256},
};

// No other thread of the test program allocates, so the differences are exact.
TEST(MemoryCounters, EveryFormMovesTheFiguresAndGivesThemBack) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
    for (const Form& form : kForms) {
      // The trace text allocates and lives until the end of the iteration, so it is built before
      // the first reading and weighs equally in all three.
      SCOPED_TRACE(testing::Message() << form.name << ", " << size << " bytes");
      const HeapFigures before = readHeapFigures();
      void* object = form.allocate(size);
      escape = object;
      const HeapFigures during = readHeapFigures();
      // Holds for size 0 too: operator new must return a non-null pointer even for an empty
      // request.
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(object) % form.alignment, 0u);
      EXPECT_EQ(during.totalAlloc - before.totalAlloc, static_cast<std::int64_t>(size));
      EXPECT_EQ(during.heapAlloc - before.heapAlloc, static_cast<std::int64_t>(size));
      // The whole block: object, header and the allocator's rounding.
      const std::int64_t inuse = during.heapInuse - before.heapInuse;
      EXPECT_GE(inuse, static_cast<std::int64_t>(size + kHeader));
      // The slack covers alignment padding and rounding. With a 16-byte kHeader, 1000 bytes
      // aligned to 4096 must take between 1016 and 1000 + 4096 + 16 + 8192 = 13304 bytes.
      EXPECT_LE(inuse, static_cast<std::int64_t>(size + form.alignment + kHeader + 8192));
      form.release(object, size);
      const HeapFigures after = readHeapFigures();
      // Equality here also needs the checks since the second reading to have allocated nothing.
      // One that fails builds a message on the heap, so it can make these comparisons fail as
      // well.
      EXPECT_EQ(after.totalAlloc, during.totalAlloc);
      EXPECT_EQ(after.heapAlloc, before.heapAlloc);
      EXPECT_EQ(after.heapInuse, before.heapInuse);
    }
  }
}

TEST(MemoryCounters, OneMebibyteThroughNewExpressionShowsInTheHealthFigures) {
  constexpr std::int64_t kSize = 1 << 20;
  const MemoryInfo before = getMemoryInfo();
  // A char array needs no element count stored in front of it, so operator new[] is asked for
  // exactly kSize bytes. A new expression, unlike a direct call to operator new, may be optimised
  // away, hence the write and the escape.
  char* block = new char[kSize];
  block[kSize - 1] = 1;
  escape = block;
  const MemoryInfo during = getMemoryInfo();
  delete[] block;
  // All three readings are taken before the first check, so no failure message can disturb them.
  const MemoryInfo after = getMemoryInfo();

  EXPECT_EQ(during.total_alloc - before.total_alloc, kSize);
  EXPECT_EQ(during.heap_alloc - before.heap_alloc, kSize);
  EXPECT_GE(during.heap_inuse - before.heap_inuse, kSize);
  EXPECT_EQ(after.total_alloc, during.total_alloc);
  EXPECT_EQ(after.heap_alloc, before.heap_alloc);
  EXPECT_EQ(after.heap_inuse, before.heap_inuse);
  // Every live block is at least its object plus the header.
  EXPECT_GE(after.heap_inuse, after.heap_alloc);
  EXPECT_GT(after.heap_alloc, 0);
}

// Blocks allocated by a worker and freed by the main thread must leave no remainder, which fails
// if frees are not set against allocations made on another thread.
TEST(MemoryCounters, FreedOnAnotherThreadBalances) {
  const HeapFigures before = readHeapFigures();
  constexpr int kBlocks = 64;
  std::vector<void*> blocks(kBlocks);
  std::thread([&] {
    for (auto& b : blocks) b = ::operator new(4096);
  }).join();
  const HeapFigures during = readHeapFigures();
  for (void* b : blocks) ::operator delete(b);
  const HeapFigures after = readHeapFigures();
  // The thread's own bookkeeping may allocate too; the blocks are at least what was asked for.
  EXPECT_GE(during.heapAlloc - before.heapAlloc, kBlocks * 4096);
  // The vector's storage comes after the first reading and is still live at the last, so the heap
  // does not return to its starting point. Only the 64 * 4096 = 262144 bytes of the blocks must
  // disappear; whatever else was added stays on both sides.
  EXPECT_EQ(after.heapAlloc - before.heapAlloc,
            during.heapAlloc - before.heapAlloc - kBlocks * 4096);
}

// The count is compared with a base, since other tasks may already be live. The goroutines figure
// is the same count but never below 1: with a base of 0 it reads 10 while all guards live and 1
// after they are gone.
TEST(LiveTasks, GuardsCountWhileAliveOnAnyThread) {
  const std::int64_t base = liveTasks();
  EXPECT_GE(getMemoryInfo().goroutines, 1);
  {
    const LiveTask a;
    const LiveTask b;
    EXPECT_EQ(liveTasks(), base + 2);

    constexpr int kThreads = 8;
    // One place for each worker and one for the main thread. A worker counts down after building
    // its guard, so once the wait ends all eight guards exist.
    std::latch started(kThreads + 1);
    std::latch release(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        const LiveTask guard;
        started.count_down();
        release.wait();
      });
    }
    started.arrive_and_wait();
    // Non-fatal checks matter here: returning early would destroy joinable threads, which ends the
    // program.
    EXPECT_EQ(liveTasks(), base + 2 + kThreads);
    EXPECT_EQ(getMemoryInfo().goroutines, std::max<std::int64_t>(1, base + 2 + kThreads));
    release.count_down();
    // A guard dies when its worker's function returns, so the count is settled only after the
    // joins.
    for (auto& t : threads) t.join();
    EXPECT_EQ(liveTasks(), base + 2);
  }
  EXPECT_EQ(liveTasks(), base);
  EXPECT_EQ(getMemoryInfo().goroutines, std::max<std::int64_t>(1, base));
}

}  // namespace
}  // namespace kestrova::observability
