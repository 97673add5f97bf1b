// Heap bytes per tracked client address, and the longest lock hold of the limiter's calls
// while a million addresses arrive and while they are swept, on a controlled clock. Bytes are the
// counting operator new's in-use figure (whole blocks, malloc's rounding and the counter's header
// included), before and after filling one limiter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "observability/memory_counters.h"
#include "speech/client_table.h"
#include "speech/rate_limiter.h"

namespace kestrova::speech {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

constexpr int kAddresses = 1'000'000;

// Distinct addresses as a proxy would forward them: canonical IPv4 or IPv6 texts, or texts that
// are not an address's canonical form (a full-length IPv6 spelling).
enum Family { kText = 0, kV4 = 4, kV6 = 6 };

std::string address(Family family, int i) {
  char text[64];
  const int hi = (i >> 16) + 1;
  const int lo = (i & 0xffff) + 1;
  if (family == kV4) {
    std::snprintf(text, sizeof text, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  } else if (family == kV6) {
    std::snprintf(text, sizeof text, "2001:db8:5:7:1:1:%x:%x", hi, lo);
  } else {
    std::snprintf(text, sizeof text, "2001:0db8:0005:0007:0001:0001:%04x:%04x", hi, lo);
  }
  return text;
}

std::vector<std::string> addresses(Family family) {
  std::vector<std::string> out;
  out.reserve(kAddresses);
  for (int i = 0; i < kAddresses; ++i) out.push_back(address(family, i));
  return out;
}

std::int64_t heapInUse() {
  return observability::readHeapFigures().heapInuse;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void BM_BytesPerTrackedAddress(benchmark::State& state) {
  const auto family = static_cast<Family>(state.range(0));
  const std::vector<std::string> keys = addresses(family);
  double perAddress = 0;
  for (auto _ : state) {
    Clock::time_point now{1000h};
    const std::int64_t before = heapInUse();
    RateLimiter limiter(100, 60s, [&] { return now; });
    for (const auto& key : keys) {
      benchmark::DoNotOptimize(limiter.allow(key));
      now += 1us;
    }
    const double tracked = static_cast<double>(limiter.size());
    perAddress = static_cast<double>(heapInUse() - before) / tracked;
  }
  state.counters["bytes_per_address"] = perAddress;
}
BENCHMARK(BM_BytesPerTrackedAddress)
    ->ArgName("family")
    ->Arg(kV4)
    ->Arg(kV6)
    ->Arg(kText)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The longest single Allow call while a million new addresses arrive: the table's growth
// happens inside some of these calls.
void BM_LongestCallWhileFilling(benchmark::State& state) {
  const std::vector<std::string> keys = addresses(kV6);
  double longest = 0;
  for (auto _ : state) {
    Clock::time_point now{1000h};
    RateLimiter limiter(100, 60s, [&] { return now; });
    Clock::duration worst{};
    for (const auto& key : keys) {
      const auto began = Clock::now();
      benchmark::DoNotOptimize(limiter.allow(key));
      worst = std::max(worst, Clock::now() - began);
      now += 1us;
    }
    longest = micros(worst);
  }
  state.counters["longest_call_us"] = longest;
}
BENCHMARK(BM_LongestCallWhileFilling)->Iterations(1)->Unit(benchmark::kMillisecond);

// The hourly sweep over a million clients, all still inside the window (the sweep only
// scans) or all expired (it removes every one, and the emptied table then shrinks). Calls go
// on until the sweep is over; the lock is held for each whole call, so the longest call is
// the longest time a request waits behind the sweep.
void BM_SweepOfAMillion(benchmark::State& state) {
  const bool expired = state.range(0) != 0;
  const std::vector<std::string> keys = addresses(kV6);
  double longest = 0;
  double calls = 0;
  for (auto _ : state) {
    const Clock::time_point start{1000h};
    Clock::time_point now = start;
    RateLimiter limiter(100, 60s, [&] { return now; });
    benchmark::DoNotOptimize(limiter.allow("first call sweeps"));
    now = start + (expired ? 1h - 2min : 1h - 30s);
    for (const auto& key : keys) benchmark::DoNotOptimize(limiter.allow(key));
    while (limiter.sweeping()) benchmark::DoNotOptimize(limiter.allow("settle"));
    now = start + 1h + 1s;  // the next hourly sweep is due
    Clock::duration total{};
    Clock::duration worst{};
    int n = 0;
    do {
      const auto began = Clock::now();
      benchmark::DoNotOptimize(limiter.allow("trigger"));
      const auto took = Clock::now() - began;
      total += took;
      worst = std::max(worst, took);
      ++n;
    } while (limiter.sweeping());
    state.SetIterationTime(std::chrono::duration<double>(total).count());
    longest = micros(worst);
    calls = n;
  }
  state.counters["longest_call_us"] = longest;
  state.counters["calls"] = calls;
}
BENCHMARK(BM_SweepOfAMillion)
    ->ArgName("expired")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The limiter's table alone, doing what Allow does while it holds the lock, timed apart from
// what Allow does after releasing it: freeing the arrays a finished move left behind, since
// giving tens of megabytes back to the system takes milliseconds.
class LockedSteps {
 public:
  static constexpr ClientTable::Tick kWindow = std::chrono::nanoseconds(60s).count();

  struct Timing {
    Clock::duration hold{};
    Clock::duration freeAfter{};
  };

  Timing allow(const std::string& key, ClientTable::Tick now) {
    const auto began = Clock::now();
    ClientTable::Times times = table_.findOrInsert(key, now);
    ClientTable::Retired retired = table_.takeRetired();
    times.dropUpTo(now - kWindow);
    if (times.size() < 100) times.push(now);
    const auto released = Clock::now();
    retired = {};
    return {released - began, Clock::now() - released};
  }
  ClientTable& table() { return table_; }

 private:
  ClientTable table_{100, kWindow};
};

struct Longest {
  Clock::duration hold{};
  Clock::duration freeAfter{};
  void add(const LockedSteps::Timing& t) {
    hold = std::max(hold, t.hold);
    freeAfter = std::max(freeAfter, t.freeAfter);
  }
  void report(benchmark::State& state) const {
    state.counters["longest_hold_us"] = micros(hold);
    state.counters["longest_free_after_us"] = micros(freeAfter);
  }
};

void BM_FillingLockHold(benchmark::State& state) {
  const std::vector<std::string> keys = addresses(kV6);
  Longest longest;
  for (auto _ : state) {
    LockedSteps steps;
    ClientTable::Tick now = std::chrono::nanoseconds(1000h).count();
    longest = {};
    for (const auto& key : keys) {
      longest.add(steps.allow(key, now));
      now += 1000;
    }
  }
  longest.report(state);
}
BENCHMARK(BM_FillingLockHold)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SweepOfAMillionLockHold(benchmark::State& state) {
  const bool expired = state.range(0) != 0;
  const std::vector<std::string> keys = addresses(kV6);
  Longest longest;
  for (auto _ : state) {
    LockedSteps steps;
    const ClientTable::Tick start = std::chrono::nanoseconds(1000h).count();
    steps.table().beginSweep(start);
    (void)steps.allow("first call sweeps", start);
    const ClientTable::Tick fill =
        start + std::chrono::nanoseconds(expired ? 1h - 2min : 1h - 30s).count();
    for (const auto& key : keys) (void)steps.allow(key, fill);
    while (steps.table().sweeping()) (void)steps.allow("settle", fill);
    const ClientTable::Tick due = start + std::chrono::nanoseconds(1h + 1s).count();
    steps.table().beginSweep(due);
    Clock::duration total{};
    longest = {};
    do {
      const LockedSteps::Timing t = steps.allow("trigger", due);
      total += t.hold + t.freeAfter;
      longest.add(t);
    } while (steps.table().sweeping());
    state.SetIterationTime(std::chrono::duration<double>(total).count());
  }
  longest.report(state);
}
BENCHMARK(BM_SweepOfAMillionLockHold)
    ->ArgName("expired")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova::speech
