// The pure parts of the health report: the check of the required environment variables, the
// memory figures and the JSON document itself. The HTTP handler gathers the inputs (status
// from the start-up configuration first, then the statistics snapshot, the flag, the clocks
// and the memory figures) and writes the document. Every function here is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/duration.h"
#include "common/result.h"
#include "observability/stats.h"

namespace kestrova::observability {

// True when BYTEDANCE_TTS_API_KEY, BYTEDANCE_TTS_RESOURCE_ID and BYTEDANCE_TTS_SPEAKER all have
// a non-empty value in the environment now (read anew at each call; white space counts as set).
bool checkEnvironmentVariables();

struct MemoryInfo {
  std::int64_t goroutines = 1;   // live tasks, never less than 1
  std::int64_t heap_alloc = 0;   // bytes requested by operator new and not yet freed
  std::int64_t heap_inuse = 0;   // whole allocator blocks behind those live objects
  std::int64_t total_alloc = 0;  // bytes requested by operator new since start, never decreases
};

// Cheap: a few dozen relaxed loads, no heap walk, no allocation.
MemoryInfo getMemoryInfo();

struct HealthInputs {
  StatsSnapshot snapshot;
  const Error* configError = nullptr;  // the start-up configuration error, or none
  bool allRequiredVarsSet = false;     // checkEnvironmentVariables() at the time of the request
  std::chrono::system_clock::time_point startTime;  // wall clock at the start of start-up
  Duration sinceStart{0};                           // elapsed since start-up on the monotonic clock
  MemoryInfo memory;
};

// The health document: one compact JSON object followed by a line feed.
std::string buildHealthDocument(const HealthInputs& inputs);

}  // namespace kestrova::observability
