// The service's Prometheus figures as counters and gauges that request tasks bump: requests
// by route and status, synthesis durations as a histogram, synthesis failures and refusals by
// cause, syntheses in flight, and the shared-limit store's state. Each update is a relaxed
// atomic operation (no lock, no allocation), safe from any thread. The text exposition lives
// apart, in exposition.h; nothing secret is ever recorded here.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/result.h"
#include "common/routes.h"

namespace kestrova::observability {

enum class Refusal : std::size_t {
  key,
  configuration,
  rate_local,
  rate_shared,
  busy_local,
  busy_fleet,
  busy_memory,  // a memory budget for bodies or replies was exhausted
  too_large,
  body_read,
  invalid_json,
  input,
  count_
};

enum class SynthesisFailure : std::size_t {
  vendor_status,
  http_post_fail,
  read_stream_fail,
  failure_record,
  bad_audio,
  no_audio,
  audio_too_large,
  client_closed,  // cancelled because the caller closed its connection
  client_too_slow,  // the caller did not take its reply within the write limits
  over_budget,      // the reply budget, or the caller's share of it, had no room for the audio
  other,
  count_
};

std::string_view refusalLabel(Refusal r);
std::string_view failureLabel(SynthesisFailure f);
// The cause of a failed synthesis, from the kind of its error.
SynthesisFailure failureCause(const Error& error);

class Metrics {
 public:
  // The routes whose requests are counted (common/routes.h).
  static constexpr auto kRoutes = routes::kCounted;
  // Upper bounds of the synthesis-duration buckets, in seconds (+Inf is implied).
  static constexpr std::array<double, 12> kDurationBuckets = {0.05, 0.1, 0.25, 0.5, 1,  2,
                                                              3,    5,   10,   20,  30, 60};
  // Upper bounds of the time-to-first-audio buckets of streamed replies, in seconds.
  static constexpr std::array<double, 14> kFirstAudioBuckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
  // The most `key` labels the billed-words counter keeps; later ones count under "other", so
  // that a keys file that grows at every reload cannot grow the page without end.
  static constexpr std::size_t kMostKeyLabels = 1024;

  void countRequest(std::string_view route, int status);
  void countRefusal(Refusal r) { add(refusals_[static_cast<std::size_t>(r)]); }
  void countFailure(SynthesisFailure f) { add(failures_[static_cast<std::size_t>(f)]); }
  void observeSynthesis(Duration d);
  // From the start of a streamed reply to its first audio byte written.
  void observeFirstAudio(Duration d);
  // The vendor's billed words (text_words) of one synthesis; `keyLabel` is empty unless the
  // figures are kept per caller key.
  void countTextWords(std::string_view keyLabel, std::uint64_t words);
  void synthesisStarted() { inFlight_.fetch_add(1, std::memory_order_relaxed); }
  void synthesisEnded() { inFlight_.fetch_sub(1, std::memory_order_relaxed); }
  void setSharedStoreUp(bool up) { storeUp_.store(up ? 1 : 0, std::memory_order_relaxed); }
  void countLocalDecision() { add(localDecisions_); }
  // A reload of the secret files, and when the last one that took effect happened.
  void countSecretReload(bool ok, double unixSeconds);

  // Reading, for the exposition.
  struct Snapshot {
    std::array<std::array<std::uint64_t, 600>, kRoutes.size()> requests{};  // [route][status]
    std::array<std::uint64_t, kDurationBuckets.size() + 1> buckets{};  // not cumulative; last: +Inf
    std::uint64_t durationCount = 0;
    double durationSum = 0;  // seconds
    std::array<std::uint64_t, kFirstAudioBuckets.size() + 1> firstAudioBuckets{};  // as `buckets`
    std::uint64_t firstAudioCount = 0;
    double firstAudioSum = 0;  // seconds
    std::uint64_t textWords = 0;  // without a key label
    bool textWordsPerKey = false;
    std::vector<std::pair<std::string, std::uint64_t>> textWordsByKey;  // sorted by label
    std::array<std::uint64_t, static_cast<std::size_t>(Refusal::count_)> refusals{};
    std::array<std::uint64_t, static_cast<std::size_t>(SynthesisFailure::count_)> failures{};
    std::int64_t inFlight = 0;
    int storeUp = -1;  // -1: no shared store configured
    std::uint64_t localDecisions = 0;
    bool secretReloads = false;  // the secrets come from files
    std::uint64_t secretReloadsOk = 0;
    std::uint64_t secretReloadsFailed = 0;
    double lastSecretReload = 0;  // seconds since the Unix epoch; 0: none yet
  };
  Snapshot snapshot() const;

  // -1 until a shared store is configured.
  void enableSharedStore() { storeUp_.store(0, std::memory_order_relaxed); }
  // The billed words are counted per caller key label instead of in one series.
  void enableTextWordsPerKey() { textWordsPerKey_.store(true, std::memory_order_relaxed); }
  // The reload series exist only while the secrets come from files.
  void enableSecretReloads() { secretReloads_.store(true, std::memory_order_relaxed); }

 private:
  static void add(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

  std::array<std::array<std::atomic<std::uint64_t>, 600>, kRoutes.size()> requests_{};
  std::array<std::atomic<std::uint64_t>, kDurationBuckets.size() + 1> buckets_{};
  std::atomic<std::uint64_t> durationCount_{0};
  std::atomic<std::int64_t> durationSumNs_{0};
  std::array<std::atomic<std::uint64_t>, kFirstAudioBuckets.size() + 1> firstAudioBuckets_{};
  std::atomic<std::uint64_t> firstAudioCount_{0};
  std::atomic<std::int64_t> firstAudioSumNs_{0};
  std::atomic<std::uint64_t> textWords_{0};
  std::atomic<bool> textWordsPerKey_{false};
  // Once per synthesis, never on a hot path: a map under a lock is enough.
  mutable std::mutex textWordsByKeyMutex_;
  std::map<std::string, std::uint64_t, std::less<>> textWordsByKey_;
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::count_)> refusals_{};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(SynthesisFailure::count_)>
      failures_{};
  std::atomic<std::int64_t> inFlight_{0};
  std::atomic<int> storeUp_{-1};
  std::atomic<std::uint64_t> localDecisions_{0};
  std::atomic<bool> secretReloads_{false};
  std::atomic<std::uint64_t> secretReloadsOk_{0};
  std::atomic<std::uint64_t> secretReloadsFailed_{0};
  std::atomic<double> lastSecretReload_{0};
};

}  // namespace kestrova::observability
