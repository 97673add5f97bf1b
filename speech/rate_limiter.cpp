#include "speech/rate_limiter.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kestrova::speech {

namespace {
constexpr auto kSweepInterval = std::chrono::hours(1);

static_assert(std::is_same_v<RateLimiter::Clock::rep, ClientTable::Tick>);

ClientTable::Tick ticks(RateLimiter::Clock::time_point t) {
  return t.time_since_epoch().count();
}

std::uint32_t maxTimes(int limit) {
  return static_cast<std::uint32_t>(
      std::clamp<long long>(limit, 0, std::numeric_limits<std::uint32_t>::max() - 1));
}
}  // namespace

RateLimiter::RateLimiter(int limit_, Clock::duration window_, Now now)
    : requests(maxTimes(limit_), window_.count()),
      limit(limit_),
      window(window_),
      now_(std::move(now)) {}

bool RateLimiter::allow(std::string_view key) {
  ClientTable::Retired retired;  // freed after the lock is released
  std::lock_guard lock(mutex);
  const auto now = now_();
  const auto cutoff = now - window;
  if (!lastCleanup || now - *lastCleanup > kSweepInterval) {
    cleanup(now);
    lastCleanup = now;
  }
  ClientTable::Times times = requests.findOrInsert(key, ticks(now));
  retired = requests.takeRetired();
  times.dropUpTo(ticks(cutoff));
  if (static_cast<long long>(times.size()) >= limit) return false;
  times.push(ticks(now));
  return true;
}

// The hourly sweep begins here and runs in steps, the first of them in this same call: one
// pass over every client at a million of them would hold the lock for tens of milliseconds.
void RateLimiter::cleanup(Clock::time_point now) {
  requests.beginSweep(ticks(now));
}

std::size_t RateLimiter::size() {
  std::lock_guard lock(mutex);
  return requests.size();
}

std::size_t RateLimiter::timestampsOf(std::string_view key) {
  std::lock_guard lock(mutex);
  return requests.timesOf(key);
}

bool RateLimiter::sweeping() {
  std::lock_guard lock(mutex);
  return requests.sweeping();
}

}  // namespace kestrova::speech
