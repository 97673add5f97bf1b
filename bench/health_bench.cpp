// Cost of one health report's pure work (snapshot, environment check, memory figures, document)
// and of the counting operator new/delete under concurrent allocation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <new>
#include <string>

#include "observability/health.h"
#include "observability/stats.h"

namespace kestrova::observability {
namespace {

using namespace std::chrono_literals;

// A full record: every recent-times slot and every failure slot written.
Stats& fullRecord() {
  static Stats* const record = [] {
    auto* r = new Stats();
    for (int i = 0; i < 150; ++i) {
      r->addRequestStats(i % 7 != 0, 1'523'418'000ns + std::chrono::microseconds(i * 1731),
                         i % 7 != 0 ? "" : "backend returned HTTP 500");
    }
    return r;
  }();
  return *record;
}

void BM_GetMemoryInfo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(getMemoryInfo());
}
BENCHMARK(BM_GetMemoryInfo);

void BM_HealthReport(benchmark::State& state) {
  const Stats& record = fullRecord();
  const auto start = std::chrono::system_clock::now();
  const auto steadyStart = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (auto _ : state) {
    HealthInputs in;
    in.snapshot = record.snapshot();
    in.allRequiredVarsSet = checkEnvironmentVariables();
    in.startTime = start;
    in.sinceStart = std::chrono::steady_clock::now() - steadyStart;
    in.memory = getMemoryInfo();
    const std::string doc = buildHealthDocument(in);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HealthReport);

void BM_NewDelete64(benchmark::State& state) {
  for (auto _ : state) {
    void* p = ::operator new(64);
    benchmark::DoNotOptimize(p);
    ::operator delete(p);
  }
}
BENCHMARK(BM_NewDelete64)->Threads(1)->Threads(2)->Threads(8);

}  // namespace
}  // namespace kestrova::observability
