// Heap figures of the process, kept by this program's replacement of the global operator new
// and delete family (memory_counters.cpp). Reading them is a few dozen relaxed atomic loads:
// no lock, no allocation, no walk of the heap. Safe from any thread.
//
// Only allocations through operator new are counted; C allocations (malloc by libcurl,
// OpenSSL, glibc itself) are not.
#pragma once

#include <cstdint>

namespace kestrova::observability {

struct HeapFigures {
  std::int64_t totalAlloc = 0;  // bytes requested since start; never decreases
  std::int64_t heapAlloc = 0;   // bytes requested and not yet freed
  std::int64_t heapInuse = 0;   // malloc_usable_size of the live blocks, our header included
};

HeapFigures readHeapFigures();

}  // namespace kestrova::observability

// Defined in memory_counters.cpp. The library's link options name it as undefined
// (-Wl,--undefined) so the archive member holding the operator new replacement is always
// linked into every program that uses the library, even one that never reads the figures.
extern "C" void kestrova_memory_counters_anchor();
