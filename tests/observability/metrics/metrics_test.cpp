// The figures that need more than one counter: the billed words per caller key, whose labels
// are bounded, and the histograms' buckets on their bounds.
#include "observability/metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "observability/metrics/exposition.h"

namespace kestrova::observability {
namespace {

TEST(BilledWords, KeyLabelsPastTheBoundAreCountedTogether) {
  Metrics metrics;
  metrics.enableTextWordsPerKey();
  for (std::size_t i = 0; i < Metrics::kMostKeyLabels + 3; ++i) {
    metrics.countTextWords("k" + std::to_string(i), 2);
  }
  metrics.countTextWords("k0", 5);  // a known label keeps its own series
  metrics.countTextWords("", 7);    // a synthesis that named no key
  const Metrics::Snapshot s = metrics.snapshot();
  ASSERT_EQ(s.textWordsByKey.size(), Metrics::kMostKeyLabels + 1);
  std::uint64_t other = 0, k0 = 0, total = 0;
  for (const auto& [label, words] : s.textWordsByKey) {
    if (label == "other") other = words;
    if (label == "k0") k0 = words;
    total += words;
  }
  EXPECT_EQ(other, 6u);
  EXPECT_EQ(k0, 7u);
  EXPECT_EQ(total, 2 * (Metrics::kMostKeyLabels + 3) + 5);
  EXPECT_EQ(s.textWords, 7u);
}

TEST(Histograms, ABoundIsInItsOwnBucketAndThePageIsCumulative) {
  Metrics metrics;
  metrics.observeFirstAudio(std::chrono::milliseconds(1));    // on the first bound
  metrics.observeFirstAudio(std::chrono::microseconds(1001));  // just past it
  metrics.observeFirstAudio(std::chrono::seconds(31));         // past the last
  metrics.observeSynthesis(std::chrono::seconds(45));
  const std::string page = renderMetrics(metrics.snapshot(), ProcessFigures{});
  for (const char* line : {
           "kestrova_stream_first_audio_seconds_bucket{le=\"0.001\"} 1\n",
           "kestrova_stream_first_audio_seconds_bucket{le=\"0.0025\"} 2\n",
           "kestrova_stream_first_audio_seconds_bucket{le=\"30\"} 2\n",
           "kestrova_stream_first_audio_seconds_bucket{le=\"+Inf\"} 3\n",
           "kestrova_stream_first_audio_seconds_count 3\n",
           "kestrova_synthesis_duration_seconds_bucket{le=\"30\"} 0\n",
           "kestrova_synthesis_duration_seconds_bucket{le=\"60\"} 1\n",
           "kestrova_vendor_text_words_total 0\n",
       }) {
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  }
}

}  // namespace
}  // namespace kestrova::observability
