// Per-client sliding-window rate limit: at most `limit` admitted requests of one client
// address within any `window`, on the monotonic clock, with a sweep of expired clients at
// most once an hour. One lock guards everything and is held for each whole Allow call; safe
// from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrova::speech {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  RateLimiter(int limit, Clock::duration window, Now now = &Clock::now);

  // Admits and records the request, or refuses it without recording.
  bool Allow(const std::string& key);

  // For tests: the clients on record and the timestamps of one.
  std::size_t clientsOnRecord();
  std::size_t timestampsOf(const std::string& key);

 private:
  void cleanup();

  std::unordered_map<std::string, std::vector<Clock::time_point>> requests;
  std::mutex mutex;
  int limit;
  Clock::duration window;
  std::optional<Clock::time_point> lastCleanup;
  Now now_;
};

extern RateLimiter rateLimiter;

}  // namespace kestrova::speech
