/*
 * Feeds outcomes to a Stats record through addRequestStats and compares what snapshot() returns.
 * The cases pin down two kinds of figure: running totals that include each outcome, and bounded
 * recent lists that hold 100 durations and 10 failure texts. Some outcomes reach the totals but
 * not the lists, namely zero durations and failures without text. Each case starts from a new
 * record, so nothing carries over. The last test runs writers against a reader to show that a
 * snapshot is consistent in itself.
 */
#include "observability/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova::observability {
namespace {

using namespace std::chrono_literals;

TEST(Stats, FreshSnapshotIsEmpty) {
  const Stats record;
  const StatsSnapshot s = record.snapshot();
  EXPECT_EQ(s.totalRequests, 0);
  EXPECT_EQ(s.successfulRequests, 0);
  EXPECT_EQ(s.failedRequests, 0);
  EXPECT_EQ(s.totalResponseTime, Duration(0));
  EXPECT_TRUE(s.recentResponseTimes.empty());
  EXPECT_EQ(s.recentErrorsCount, 0);
}

// Outcome i (from 1) lasts i milliseconds, so each listed value names its outcome.
std::vector<double> outcomes(std::vector<std::pair<int, int>> ranges) {
  std::vector<double> out;
  for (const auto& [first, last] : ranges) {
    // Both ends are included and the ranges are joined in the order given: {{101, 101}, {2, 100}}
    // yields 101, 2, 3 and so on up to 100.
    for (int i = first; i <= last; ++i) out.push_back(i);
  }
  return out;
}

// The list comes back in slot order, not by age. Outcome i lands in slot (i - 1) % 100, so after
// 150 outcomes the first 50 slots hold 101 to 150 and the rest still hold 51 to 100.
TEST(Stats, RecentTimesRingKeepsSlotOrder) {
  struct Case {
    int recorded;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {1, outcomes({{1, 1}})},
      {100, outcomes({{1, 100}})},
      {101, outcomes({{101, 101}, {2, 100}})},
      {150, outcomes({{101, 150}, {51, 100}})},
      {200, outcomes({{101, 200}})},
      {250, outcomes({{201, 250}, {151, 200}})},
  };
  for (const auto& c : cases) {
    Stats record;
    for (int i = 1; i <= c.recorded; ++i) {
      record.addRequestStats(true, std::chrono::milliseconds(i), "");
    }
    const StatsSnapshot s = record.snapshot();
    EXPECT_EQ(s.totalRequests, c.recorded);
    EXPECT_EQ(s.successfulRequests, c.recorded);
    EXPECT_EQ(s.recentResponseTimes, c.expected) << c.recorded << " outcomes";
  }
}

TEST(Stats, StoresDurationsAsMilliseconds) {
  struct Case {
    Duration duration;
    double milliseconds;
  };
  const Case cases[] = {
      {1500ms, 1500},
      {250us, 0.25},
      {1523ms, 1523},
      {2211ms, 2211},
      {1ns, 1e-06},
      {3723s + 400ms, 3723400},
  };
  for (const auto& c : cases) {
    Stats record;
    record.addRequestStats(true, c.duration, "");
    const StatsSnapshot s = record.snapshot();
    ASSERT_EQ(s.recentResponseTimes.size(), 1u);
    // Equal up to the last bits, which depend on the order of the double operations.
    EXPECT_DOUBLE_EQ(s.recentResponseTimes[0], c.milliseconds) << c.duration.count() << "ns";
    // The total stays a Duration and never passes through double, so it must match exactly, even
    // for 1ns.
    EXPECT_EQ(s.totalResponseTime, c.duration);
  }
}

// The middle outcome counts as a request and a failure, adds nothing to the 12ms total, and leaves
// no gap in the list.
TEST(Stats, ZeroDurationIsCountedButNotListed) {
  Stats record;
  record.addRequestStats(true, 5ms, "");
  record.addRequestStats(false, 0ns, "timeout");
  record.addRequestStats(true, 7ms, "");
  const StatsSnapshot s = record.snapshot();
  EXPECT_EQ(s.totalRequests, 3);
  EXPECT_EQ(s.failedRequests, 1);
  EXPECT_EQ(s.totalResponseTime, 12ms);
  EXPECT_EQ(s.recentResponseTimes, (std::vector<double>{5, 7}));
}

TEST(Stats, FailureDescriptionsRing) {
  struct Step {
    bool success;
    const char* errorText;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int64_t failed;
    int recentErrors;
  };
  // Two more than the ring holds: failedRequests must reach 12 while recentErrorsCount stops at
  // 10.
  const std::vector<Step> twelveFailures(12, Step{false, "no audio data received"});
  const Case cases[] = {
      {"successes only", {{true, ""}, {true, ""}}, 0, 0},
      {"empty text is counted, not stored", {{false, ""}, {false, ""}, {true, ""}}, 2, 0},
      {"text stored", {{false, "boom"}, {false, ""}, {true, ""}}, 2, 1},
      {"twelve failures", twelveFailures, 12, 10},
  };
  for (const auto& c : cases) {
    Stats record;
    for (const auto& step : c.steps) record.addRequestStats(step.success, 1ms, step.errorText);
    const StatsSnapshot s = record.snapshot();
    EXPECT_EQ(s.failedRequests, c.failed) << c.name;
    // Successes are derived from the steps: "text stored" has 3 steps and 2 failures, so 1
    // success.
    EXPECT_EQ(s.successfulRequests, static_cast<std::int64_t>(c.steps.size()) - c.failed) << c.name;
    EXPECT_EQ(s.recentErrorsCount, c.recentErrors) << c.name;
  }
}

// Many recorders and readers at once: nothing is lost and no reader sees a half recording.
TEST(Stats, ConcurrentRecordingsAreAllCounted) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10000;
  Stats record;
  std::atomic<bool> done{false};
  // The reader only tallies what it sees; the checks run on the main thread after the joins.
  std::atomic<int> inconsistent{0};
  std::atomic<int> snapshots{0};
  std::thread reader([&] {
    // Bounded: stops when the writers finish, or after a fixed number of snapshots.
    for (int i = 0; i < 1'000'000 && !done.load(); ++i) {
      const StatsSnapshot s = record.snapshot();
      // Each recording adds one request and exactly 1us, so the total time in microseconds equals
      // the request count at every moment. A snapshot taken halfway through a recording would
      // break one of the two equations.
      if (s.totalRequests != s.successfulRequests + s.failedRequests ||
          s.totalResponseTime != std::chrono::microseconds(s.totalRequests)) {
        inconsistent.fetch_add(1);
      }
      snapshots.fetch_add(1);
    }
  });
  std::latch start(kThreads);  // all writers begin together, so they do overlap
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier writers are running.
    writers.emplace_back([&record, &start, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        // Every fourth outcome fails: 2500 per thread, 20000 of 80000 overall. Only odd-numbered
        // threads give a text, which still makes 10000 texts, far more than the 10 kept.
        const bool success = (i % 4) != 0;
        record.addRequestStats(success, 1us, success ? "" : (t % 2 ? "failed" : ""));
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers are joined, so the reader can overlap their whole run.
  done.store(true);
  reader.join();

  const StatsSnapshot s = record.snapshot();
  EXPECT_EQ(s.totalRequests, kThreads * kPerThread);
  EXPECT_EQ(s.failedRequests, kThreads * kPerThread / 4);
  EXPECT_EQ(s.successfulRequests, kThreads * kPerThread * 3 / 4);
  EXPECT_EQ(s.totalResponseTime, std::chrono::microseconds(kThreads * kPerThread));
  EXPECT_EQ(s.recentResponseTimes.size(), 100u);
  EXPECT_EQ(s.recentErrorsCount, 10);
  EXPECT_EQ(inconsistent.load(), 0);
  // Without this, zero inconsistencies would also be the result of a reader that never took a
  // snapshot.
  EXPECT_GT(snapshots.load(), 0);
}

}  // namespace
}  // namespace kestrova::observability
