#include "observability/stats.h"

#include <chrono>
#include <mutex>

#include "common/rfc3339.h"
#include "common/text_format.h"

namespace kestrova::observability {

void Stats::addRequestStats(bool success, Duration duration, std::string_view errorText) {
  std::unique_lock lock(mutex);
  ++totalRequests;
  totalResponseTime += duration;
  recentResponseTimes[static_cast<std::size_t>(responseTimesIndex)] =
      duration_seconds(duration) * 1000;
  responseTimesIndex = (responseTimesIndex + 1) % kRecentTimesSlots;
  if (success) {
    ++successfulRequests;
    return;
  }
  ++failedRequests;
  if (errorText.empty()) return;
  // Formatted under the lock so that a reader never sees the count without its description.
  lastErrors[static_cast<std::size_t>(errorsIndex)] =
      format("%s: %s", format_rfc3339_local(std::chrono::system_clock::now()), errorText);
  errorsIndex = (errorsIndex + 1) % kRecentErrorsSlots;
}

StatsSnapshot Stats::snapshot() const {
  StatsSnapshot out;
  std::array<double, kRecentTimesSlots> times;
  {
    // Only plain copies under the lock; the list is filtered and allocated after release.
    std::shared_lock lock(mutex);
    out.totalRequests = totalRequests;
    out.successfulRequests = successfulRequests;
    out.failedRequests = failedRequests;
    out.totalResponseTime = totalResponseTime;
    times = recentResponseTimes;
    for (const auto& description : lastErrors) {
      if (!description.empty()) ++out.recentErrorsCount;
    }
  }
  out.recentResponseTimes.reserve(times.size());
  for (const double ms : times) {
    if (ms > 0) out.recentResponseTimes.push_back(ms);
  }
  return out;
}

}  // namespace kestrova::observability
