// In-memory statistics of synthesis outcomes: counts, total and recent durations, and the most
// recent failure descriptions. The speech handler records one outcome per synthesis call with
// addRequestStats (any thread); the health report takes a snapshot (any thread). Recordings
// take the lock exclusively; a snapshot holds it shared only while it copies the fields.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"

namespace kestrova::observability {

// What the health report reads of the statistics, copied in one hold of the shared lock.
struct StatsSnapshot {
  std::int64_t totalRequests = 0;
  std::int64_t successfulRequests = 0;
  std::int64_t failedRequests = 0;
  Duration totalResponseTime{0};
  // The ring's values greater than zero, in slot order (not in order of recording).
  std::vector<double> recentResponseTimes;
  // Failure-description slots holding a non-empty text, 0 to 10.
  int recentErrorsCount = 0;
};

class Stats {
 public:
  static constexpr int kRecentTimesSlots = 100;
  static constexpr int kRecentErrorsSlots = 10;

  Stats() = default;
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Records one outcome: `duration` is the time of the synthesis call alone (never negative);
  // `errorText` is the failure's message, empty on success. A failure with an empty text is
  // counted and timed but leaves the failure descriptions as they were.
  void addRequestStats(bool success, Duration duration, std::string_view errorText);

  StatsSnapshot snapshot() const;

 private:
  std::int64_t totalRequests = 0;
  std::int64_t successfulRequests = 0;
  std::int64_t failedRequests = 0;
  Duration totalResponseTime{0};
  std::array<double, kRecentTimesSlots> recentResponseTimes{};  // milliseconds; 0 = never written
  int responseTimesIndex = 0;
  std::array<std::string, kRecentErrorsSlots> lastErrors{};  // "<RFC 3339 time>: <error text>"
  int errorsIndex = 0;
  mutable std::shared_mutex mutex;  // guards every field above
};

}  // namespace kestrova::observability
