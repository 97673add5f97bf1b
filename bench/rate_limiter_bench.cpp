// Heap bytes per tracked client address and the sweep's lock hold time at a million addresses,
// on a controlled clock. Bytes are the counting operator new's in-use figure (whole blocks,
// malloc's rounding and the counter's header included), before and after filling one limiter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "observability/memory_counters.h"
#include "speech/rate_limiter.h"

namespace kestrova::speech {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

constexpr int kAddresses = 1'000'000;

// Distinct canonical addresses of both families, as a proxy would forward them.
std::string address(int family, int i) {
  char text[64];
  if (family == 4) {
    std::snprintf(text, sizeof text, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  } else {
    std::snprintf(text, sizeof text, "2001:db8:5:7:%x:%x:%x:%x", (i >> 24) & 0xffff,
                  (i >> 16) & 0xff, (i >> 8) & 0xff, (i & 0xff) + 1);
  }
  return text;
}

std::vector<std::string> addresses(int family) {
  std::vector<std::string> out;
  out.reserve(kAddresses);
  for (int i = 0; i < kAddresses; ++i) out.push_back(address(family, i));
  return out;
}

std::int64_t heapInUse() {
  return observability::readHeapFigures().heapInuse;
}

void BM_BytesPerTrackedAddress(benchmark::State& state) {
  const int family = static_cast<int>(state.range(0));
  const std::vector<std::string> keys = addresses(family);
  double perAddress = 0;
  for (auto _ : state) {
    Clock::time_point now{1000h};
    const std::int64_t before = heapInUse();
    RateLimiter limiter(100, 60s, [&] { return now; });
    for (const auto& key : keys) {
      benchmark::DoNotOptimize(limiter.Allow(key));
      now += 1us;
    }
    const double tracked = static_cast<double>(limiter.clientsOnRecord());
    perAddress = static_cast<double>(heapInUse() - before) / tracked;
  }
  state.counters["bytes_per_address"] = perAddress;
}
BENCHMARK(BM_BytesPerTrackedAddress)->Arg(4)->Arg(6)->Iterations(1)->Unit(benchmark::kMillisecond);

// The hourly sweep over a million entries, with all of them still inside the window (the
// sweep only scans) or all expired (it removes every one). The figure is the time of the one
// Allow call that runs the sweep: the lock is held for all of it.
void BM_SweepOfAMillion(benchmark::State& state) {
  const bool expired = state.range(0) != 0;
  const std::vector<std::string> keys = addresses(6);
  double holdMs = 0;
  for (auto _ : state) {
    const Clock::time_point start{1000h};
    Clock::time_point now = start;
    RateLimiter limiter(100, 60s, [&] { return now; });
    benchmark::DoNotOptimize(limiter.Allow("first call sweeps"));
    now = start + (expired ? 1h - 2min : 1h - 30s);
    for (const auto& key : keys) benchmark::DoNotOptimize(limiter.Allow(key));
    now = start + 1h + 1s;  // the next hourly sweep is due
    const auto began = Clock::now();
    benchmark::DoNotOptimize(limiter.Allow("trigger"));
    const std::chrono::duration<double> hold = Clock::now() - began;
    state.SetIterationTime(hold.count());
    holdMs = hold.count() * 1e3;
  }
  state.counters["hold_ms"] = holdMs;
}
BENCHMARK(BM_SweepOfAMillion)
    ->ArgName("expired")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova::speech
