/*
 * Turns events reported by request tasks into counters and copies them out as a plain snapshot for
 * the page writer. The label and cause functions are pure mappings, while the counting methods
 * pick a slot and bump it with relaxed atomics. Only the billed words per key label sit under a
 * mutex, since their map grows as labels appear. The other figures are updated independently, so a
 * snapshot taken during traffic may show them slightly out of step.
 */
#include "observability/metrics/metrics.h"

#include <chrono>

namespace kestrova::observability {

// A string can differ from its enumerator's name, as with rate_local, so renaming one leaves the
// other as it is. Without a default case, a compiler can warn when a new enumerator has no label.
std::string_view refusalLabel(Refusal r) {
  switch (r) {
    case Refusal::key:
      return "key";
    case Refusal::configuration:
      return "configuration";
    case Refusal::rate_local:
      return "rate_window_local";
    case Refusal::rate_shared:
      return "rate_window_shared";
    case Refusal::busy_local:
      return "busy_local";
    case Refusal::busy_fleet:
      return "busy_fleet";
    case Refusal::busy_memory:
      return "busy_memory";
    case Refusal::too_large:
      return "too_large";
    case Refusal::body_read:
      return "body_read";
    case Refusal::invalid_json:
      return "invalid_json";
    case Refusal::input:
      return "input";
    case Refusal::count_:
      break;
  }
  return "unknown";
}

std::string_view failureLabel(SynthesisFailure f) {
  switch (f) {
    case SynthesisFailure::vendor_status:
      return "vendor_status";
    case SynthesisFailure::http_post_fail:
      return "http_post_fail";
    case SynthesisFailure::read_stream_fail:
      return "read_stream_fail";
    case SynthesisFailure::failure_record:
      return "failure_record";
    case SynthesisFailure::bad_audio:
      return "bad_audio";
    case SynthesisFailure::no_audio:
      return "no_audio";
    case SynthesisFailure::client_closed:
      return "client_closed";
    case SynthesisFailure::audio_too_large:
      return "audio_too_large";
    case SynthesisFailure::client_too_slow:
      return "client_too_slow";
    case SynthesisFailure::over_budget:
      return "over_budget";
    case SynthesisFailure::other:
      return "other";
    case SynthesisFailure::count_:
      break;
  }
  return "other";
}

// Error kinds without a case of their own fall under other, so a new kind still gets a cause but
// cannot be told apart until it is mapped here.
SynthesisFailure failureCause(const Error& error) {
  switch (error.kind) {
    case ErrorKind::upstream_status:
      return SynthesisFailure::vendor_status;
    case ErrorKind::transport:
      return SynthesisFailure::http_post_fail;
    case ErrorKind::stream:
      return SynthesisFailure::read_stream_fail;
    case ErrorKind::upstream_failure:
      return SynthesisFailure::failure_record;
    case ErrorKind::bad_data:
      return SynthesisFailure::bad_audio;
    case ErrorKind::empty:
      return SynthesisFailure::no_audio;
    case ErrorKind::cancelled:
      return SynthesisFailure::client_closed;
    case ErrorKind::too_large:
      return SynthesisFailure::audio_too_large;
    case ErrorKind::too_slow:
      return SynthesisFailure::client_too_slow;
    case ErrorKind::over_budget:
      return SynthesisFailure::over_budget;
    default:
      return SynthesisFailure::other;
  }
}

void Metrics::countRequest(std::string_view route, int status) {
  // The check must precede the cast and the index: a row has 600 slots, so 599 is counted and 600
  // is dropped. A route that is not in kRoutes is dropped as well.
  if (status < 0 || status >= 600) return;
  for (std::size_t i = 0; i < kRoutes.size(); ++i) {
    if (kRoutes[i] == route) {
      add(requests_[i][static_cast<std::size_t>(status)]);
      return;
    }
  }
}

namespace {

// The bucket of `d` among `bounds` (seconds); bounds.size() is +Inf.
template <std::size_t N>
std::size_t bucketOf(const std::array<double, N>& bounds, Duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  for (std::size_t i = 0; i < N; ++i) {
    // Bounds are inclusive: among kDurationBuckets, 0.25 s lands in index 2, 0.3 s in index 3, and
    // 61 s passes all twelve and gets index 12.
    if (seconds <= bounds[i]) return i;
  }
  return N;
}

}  // namespace

// Bucket, count and sum are three separate updates, so a concurrent snapshot can see some without
// the rest. The sum is kept as an integer, which adds up without rounding; snapshot() converts it
// to seconds.
void Metrics::observeSynthesis(Duration d) {
  add(buckets_[bucketOf(kDurationBuckets, d)]);
  add(durationCount_);
  durationSumNs_.fetch_add(d.count(), std::memory_order_relaxed);
}

void Metrics::observeFirstAudio(Duration d) {
  add(firstAudioBuckets_[bucketOf(kFirstAudioBuckets, d)]);
  add(firstAudioCount_);
  firstAudioSumNs_.fetch_add(d.count(), std::memory_order_relaxed);
}

void Metrics::countTextWords(std::string_view keyLabel, std::uint64_t words) {
  if (!textWordsPerKey_.load(std::memory_order_relaxed) || keyLabel.empty()) {
    textWords_.fetch_add(words, std::memory_order_relaxed);
    return;
  }
  const std::lock_guard lock(textWordsByKeyMutex_);
  auto found = textWordsByKey_.find(keyLabel);
  if (found == textWordsByKey_.end()) {
    // Once 1024 labels are held, a new one is redirected to "other", which can itself become entry
    // 1025. try_emplace returns an existing "other" entry untouched, so its total is kept, not
    // reset to 0.
    const std::string_view label =
        textWordsByKey_.size() < kMostKeyLabels ? keyLabel : std::string_view("other");
    found = textWordsByKey_.try_emplace(std::string(label), 0).first;
  }
  found->second += words;
}

Metrics::Snapshot Metrics::snapshot() const {
  Snapshot s;
  for (std::size_t r = 0; r < kRoutes.size(); ++r) {
    for (std::size_t c = 0; c < 600; ++c) {
      s.requests[r][c] = requests_[r][c].load(std::memory_order_relaxed);
    }
  }
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
  }
  s.durationCount = durationCount_.load(std::memory_order_relaxed);
  s.durationSum = static_cast<double>(durationSumNs_.load(std::memory_order_relaxed)) / 1e9;
  for (std::size_t i = 0; i < firstAudioBuckets_.size(); ++i) {
    s.firstAudioBuckets[i] = firstAudioBuckets_[i].load(std::memory_order_relaxed);
  }
  s.firstAudioCount = firstAudioCount_.load(std::memory_order_relaxed);
  s.firstAudioSum = static_cast<double>(firstAudioSumNs_.load(std::memory_order_relaxed)) / 1e9;
  s.textWords = textWords_.load(std::memory_order_relaxed);
  s.textWordsPerKey = textWordsPerKey_.load(std::memory_order_relaxed);
  {
    // The lock keeps an insertion from changing the map during the copy; the map's order is what
    // leaves the vector sorted by label.
    const std::lock_guard lock(textWordsByKeyMutex_);
    s.textWordsByKey.assign(textWordsByKey_.begin(), textWordsByKey_.end());
  }
  for (std::size_t i = 0; i < refusals_.size(); ++i) {
    s.refusals[i] = refusals_[i].load(std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < failures_.size(); ++i) {
    s.failures[i] = failures_[i].load(std::memory_order_relaxed);
  }
  s.inFlight = inFlight_.load(std::memory_order_relaxed);
  s.storeUp = storeUp_.load(std::memory_order_relaxed);
  s.localDecisions = localDecisions_.load(std::memory_order_relaxed);
  s.secretReloads = secretReloads_.load(std::memory_order_relaxed);
  s.secretReloadsOk = secretReloadsOk_.load(std::memory_order_relaxed);
  s.secretReloadsFailed = secretReloadsFailed_.load(std::memory_order_relaxed);
  s.lastSecretReload = lastSecretReload_.load(std::memory_order_relaxed);
  return s;
}

void Metrics::countSecretReload(bool ok, double unixSeconds) {
  add(ok ? secretReloadsOk_ : secretReloadsFailed_);
  // A failed reload leaves the time of the last successful one in place.
  if (ok) lastSecretReload_.store(unixSeconds, std::memory_order_relaxed);
}

}  // namespace kestrova::observability
