#include "speech/rate_limiter.h"

#include <algorithm>

namespace kestrova::speech {

RateLimiter rateLimiter(100, std::chrono::seconds(60));

namespace {
constexpr auto kSweepInterval = std::chrono::hours(1);

// Drops the timestamps at or before the cutoff; the list is oldest first.
void keep_after(std::vector<RateLimiter::Clock::time_point>& times,
                RateLimiter::Clock::time_point cutoff) {
  const auto first_kept = std::upper_bound(times.begin(), times.end(), cutoff);
  times.erase(times.begin(), first_kept);
}
}  // namespace

RateLimiter::RateLimiter(int limit_, Clock::duration window_, Now now)
    : limit(limit_), window(window_), now_(std::move(now)) {}

bool RateLimiter::Allow(const std::string& key) {
  std::lock_guard lock(mutex);
  const auto now = now_();
  const auto cutoff = now - window;
  if (!lastCleanup || now - *lastCleanup > kSweepInterval) {
    cleanup();
    lastCleanup = now;
  }
  auto& times = requests[key];
  keep_after(times, cutoff);
  if (static_cast<int>(times.size()) >= limit) return false;
  times.push_back(now);
  return true;
}

void RateLimiter::cleanup() {
  const auto cutoff = now_() - window;
  for (auto it = requests.begin(); it != requests.end();) {
    keep_after(it->second, cutoff);
    if (it->second.empty()) {
      it = requests.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t RateLimiter::clientsOnRecord() {
  std::lock_guard lock(mutex);
  return requests.size();
}

std::size_t RateLimiter::timestampsOf(const std::string& key) {
  std::lock_guard lock(mutex);
  const auto it = requests.find(key);
  return it == requests.end() ? 0 : it->second.size();
}

}  // namespace kestrova::speech
