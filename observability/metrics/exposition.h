// The Prometheus text exposition (format 0.0.4) of the service's figures: one writer, apart
// from the counters it reads. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "observability/metrics/metrics.h"

namespace kestrova::observability {

// Figures of the process that are read when the page is made, not counted.
struct ProcessFigures {
  std::int64_t residentBytes = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
  std::string_view version;
  std::int64_t idleVendorConnections = 0;
  std::uint64_t logLinesDropped = 0;  // the logger's count (common/logger.h)
};

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

std::string renderMetrics(const Metrics::Snapshot& m, const ProcessFigures& process);

// Resident memory of this process from /proc/self/statm; 0 when it cannot be read.
std::int64_t residentMemoryBytes();

}  // namespace kestrova::observability
