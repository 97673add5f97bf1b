// Latency that the shared limits add to a speech request: one rate-window decision and one
// fleet lease (taken and given back) against a local redis-server started for the run, at
// concurrency 1 and 10 on one I/O thread, as the handler's coroutines would ask. Reports p50,
// p99 and mean per decision as counters (microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/redis_url.h"
#include "fleet/redis_store.h"
#include "fleet/shared_limits.h"
#include "tests/support/redis_server.h"

namespace {

using namespace kestrova;
using Clock = std::chrono::steady_clock;

struct Setup {
  testing::RedisServer redis;
  std::unique_ptr<fleet::RedisStore> store;
  // The server member is declared before the store, so it is already constructed when its URL is
  // read here. The wait polls at 10 ms steps for up to about two seconds, then goes on whether or
  // not the store is usable.
  Setup() {
    auto endpoint = config::parseRedisUrl(redis.url(0));
    store = std::make_unique<fleet::RedisStore>(endpoint.value(), fleet::RedisStore::Settings{},
                                                nullptr);
    for (int i = 0; i < 200 && !store->usable(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// Built on the first call, shared by both benchmarks and never deleted, so no destructor runs at
// exit.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// Sorts the caller's vector in place and needs at least one sample. With 5000 samples, p50 is
// element 2500 and p99 element 4950.
void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["mean_us"] = sum / static_cast<double>(us.size());
  state.counters["decisions"] = static_cast<double>(us.size());
}

template <class Decide>
void run_batches(benchmark::State& state, Decide decide) {
  // Must divide 200 for full batches: 10 coroutines make 20 decisions each, while 3 would make
  // only 198 in all.
  const int concurrency = static_cast<int>(state.range(0));
  constexpr int kPerBatch = 200;
  std::vector<double> latencies;
  std::uint64_t serial = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    for (int c = 0; c < concurrency; ++c) {
      boost::asio::co_spawn(
          io,
          [&, c]() -> server::Awaitable<void> {
            for (int k = 0; k < kPerBatch / concurrency; ++k) {
              const auto started = Clock::now();
              // Numbers stay distinct while concurrency is at most 16: serial 3 in coroutine 2
              // gives 50. The shared counter and vector need no lock, as one thread runs every
              // coroutine.
              co_await decide(serial++ * 16 + static_cast<std::uint64_t>(c));
              latencies.push_back(
                  std::chrono::duration<double, std::micro>(Clock::now() - started).count());
            }
          },
          boost::asio::detached);
    }
    // Returns once all coroutines have finished, so the locals they hold by reference outlive
    // them.
    io.run();
  }
  report(state, latencies);
}

void BM_SharedRateWindow(benchmark::State& state) {
  fleet::RedisRateWindow window(*setup().store, "bench:", 100, std::chrono::seconds(60), "bench");
  run_batches(state, [&](std::uint64_t n) -> server::Awaitable<void> {
    (void)co_await window.allow("203.0.113." + std::to_string(n % 100000));
  });
}

void BM_FleetLease(benchmark::State& state) {
  fleet::RedisFleetGate gate(*setup().store, "bench:", 1000, std::chrono::seconds(15), "bench");
  run_batches(state, [&](std::uint64_t) -> server::Awaitable<void> {
    std::uint64_t lease = 0;
    // The release is not awaited, so the sample covers it only until the call returns.
    if (co_await gate.acquire(lease) == speech::SharedAnswer::admitted) gate.release(lease);
  });
}

// 25 batches of 200 keep the largest number at 79993, below the modulo, so no key repeats within a
// run.
BENCHMARK(BM_SharedRateWindow)->Arg(1)->Arg(10)->Iterations(25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FleetLease)->Arg(1)->Arg(10)->Iterations(25)->Unit(benchmark::kMillisecond);

}  // namespace
