// Per-client sliding-window rate limit: at most `limit` admitted requests of one client
// address within any `window`, on the monotonic clock, with a sweep of expired clients at
// least once an hour. One lock guards everything and is held for each whole allow call; safe
// from any thread. The record of clients stays near the number seen in the last window (see
// client_table.h), and no call holds the lock for more than a bounded step of sweeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "speech/client_table.h"

namespace kestrova::speech {

// The service's window, local or shared: at most this many admitted requests per client
// address in any kRateWindow.
inline constexpr int kRequestsPerWindow = 100;
inline constexpr auto kRateWindow = std::chrono::seconds(60);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // limit: 0 or more.
  RateLimiter(int limit, Clock::duration window, Now now = &Clock::now);

  // Admits and records the request, or refuses it without recording.
  bool allow(std::string_view key);

  // For tests and benchmarks: the clients on record, the timestamps on record for one, and
  // whether a sweep is part-way through.
  std::size_t size();
  std::size_t timestampsOf(std::string_view key);
  bool sweeping();

 private:
  void cleanup(Clock::time_point now);

  ClientTable requests;
  std::mutex mutex;
  int limit;
  Clock::duration window;
  std::optional<Clock::time_point> lastCleanup;
  Now now_;
};

}  // namespace kestrova::speech
