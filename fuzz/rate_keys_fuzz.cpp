// Fuzz target for the rate limiter's keys: every kind of address text (binary IPv4 and IPv6,
// short and heap text, and texts past kMaxKeyText kept as digests) against a plain model of
// the rule, a map from the whole text to its admission times. Each input line is one request:
// its first byte moves the clock (low three bits) and, with the high bit set, pads the text
// with 'x' to kMaxKeyText plus 0 to 3 bytes (bits 3 and 4), either side of the digest
// threshold; the rest of the line is the text. Limit 3 in a window of 10 ticks, so windows
// fill and expire within a short input. Any difference from the model aborts.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "speech/client_key.h"
#include "speech/rate_limiter.h"

namespace {

using kestrova::speech::RateLimiter;
using Clock = RateLimiter::Clock;

constexpr int kLimit = 3;
constexpr Clock::duration kWindow(10);

[[noreturn]] void fail(const char* what, const std::string& key) {
  std::fprintf(stderr, "rate_keys_fuzz: %s for a text of %zu bytes\n", what, key.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Clock::time_point now{std::chrono::hours(1000)};
  RateLimiter limiter(kLimit, kWindow, [&now] { return now; });
  std::map<std::string, std::deque<Clock::time_point>> model;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t end = std::min(input.find('\n'), input.size());
    std::string_view line = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    if (line.empty()) continue;
    const auto op = static_cast<unsigned char>(line.front());
    line.remove_prefix(1);
    now += Clock::duration(op & 7);
    std::string key(line);
    if (op & 0x80) {
      const std::size_t extra = (op >> 3) & 3;
      if (key.size() < kestrova::speech::kMaxKeyText) {
        key.append(kestrova::speech::kMaxKeyText - key.size(), 'x');
      }
      key.append(extra, 'x');
    }
    auto& times = model[key];
    while (!times.empty() && times.front() <= now - kWindow) times.pop_front();
    const bool expected = static_cast<int>(times.size()) < kLimit;
    if (expected) times.push_back(now);
    if (limiter.allow(key) != expected) fail("admission differs from the rule", key);
    if (limiter.timestampsOf(key) != times.size()) fail("times on record differ", key);
  }
  return 0;
}
