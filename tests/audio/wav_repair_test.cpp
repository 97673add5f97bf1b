// The WAV repair on the stream shapes the vendor can send: each case lists the decoded bytes of
// every record and the one file the reply must carry.
#include "audio/wav_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/wav_bytes.h"

namespace kestrova::audio {
namespace {

using testing::exactHeader;
using testing::kStreamMarker;
using testing::le32;
using testing::riffChunk;
using testing::sampleBytes;
using testing::wavHeader;
using namespace std::string_view_literals;

// Where two byte strings part, instead of printing kilobytes of samples.
std::string firstDifference(const std::string& got, const std::string& want) {
  // The form with both ends stops at the shorter string, so when one string is the beginning of
  // the other, the position reported is the shorter one's length.
  const auto [at, unused] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(at - got.begin());
}

// One stream: `records` in order of arrival, and `expected`, the bytes of the whole reply. `name`
// is printed when the case fails.
struct ShapeCase {
  const char* name;
  std::vector<std::string> records;
  std::string expected;
};

// Builds the expected files from the same pieces as the records. The three sample runs differ in
// length, so a header with the wrong total stands out: `ab` is 6400 bytes and `abc` 10888.
std::vector<ShapeCase> shapeCases() {
  const std::string a = sampleBytes(2400, 1);
  const std::string b = sampleBytes(4000, 2);
  const std::string c = sampleBytes(4488, 3);
  const std::string ab = a + b;
  const std::string abc = a + b + c;
  const std::string headerB = exactHeader(b.size());
  const std::string whole = exactHeader(abc.size()) + abc;
  // An odd-sized LIST chunk, so that its pad byte counts.
  const std::string list = riffChunk("LIST", "INFOISFT\x05\0\0\0Lavf\0"sv);
  // Two odd lengths with an even sum, 101 + 33 = 134. The expected file joins them directly, so a
  // pad byte put after either record would fail the case.
  const std::string oddA = sampleBytes(101, 4);
  const std::string oddB = sampleBytes(33, 5);
  // Agrees with a WAV header for eleven bytes and parts from it at the twelfth, X instead of E.
  // All 32 bytes must come out as samples, and so must the "RI" on which that stream ends: 2400 +
  // 32 + 2 = 2434 bytes of data.
  const std::string lookalike = "RIFF" + le32(8) + "WAVX" + sampleBytes(20, 6);
  const std::string afterData = riffChunk("LIST", "INFOICMT\x02\0\0\0ok"sv);
  // The RIFF size counts what follows its own first 8 bytes, the last chunk included, while the
  // data size covers the samples alone. The file is expected back unchanged, so the sizes must not
  // be rewritten as if the samples ran to the end of the stream.
  const std::string trailing =
      wavHeader(static_cast<std::uint32_t>(exactHeader(0).size() - 8 + a.size() + afterData.size()),
                static_cast<std::uint32_t>(a.size())) +
      a + afterData;
  // A chunk's name and size with none of the bytes it claims. Its stream must come out untouched,
  // stream-marker sizes and second header included.
  const std::string hugeChunk = "junk" + le32(0x70000000);
  // The first case cuts after 7 bytes, inside the RIFF size field, so a size has to be put
  // together from two records. In the case of a header cut off by the end, its 16 bytes are
  // dropped and not counted as data.
  return {
      {"one well-formed header, cut anywhere",
       {whole.substr(0, 7), whole.substr(7, 50), whole.substr(57)},
       whole},
      {"a header in every record",
       {exactHeader(a.size()) + a, headerB + b, exactHeader(c.size()) + c},
       exactHeader(abc.size()) + abc},
      {"stream-marker sizes in the first header only",
       {wavHeader(kStreamMarker, kStreamMarker) + a, b, c},
       exactHeader(abc.size()) + abc},
      {"stream-marker sizes in every header",
       {wavHeader(kStreamMarker, kStreamMarker) + a, wavHeader(kStreamMarker, kStreamMarker) + b},
       exactHeader(ab.size()) + ab},
      {"a later header spread over three records",
       {exactHeader(a.size()) + a, headerB.substr(0, 2), headerB.substr(2, 18),
        headerB.substr(20) + b},
       exactHeader(ab.size()) + ab},
      {"the first header spread over three records",
       {exactHeader(a.size()).substr(0, 3), exactHeader(a.size()).substr(3, 30),
        exactHeader(a.size()).substr(33) + a, headerB + b},
       exactHeader(ab.size()) + ab},
      {"no header: left alone, a later header too",
       {"plain bytes", headerB + b},
       "plain bytes" + headerB + b},
      {"a header that claims more than arrives",
       {exactHeader(100000) + a},
       exactHeader(a.size()) + a},
      {"odd lengths",
       {exactHeader(oddA.size()) + oddA, exactHeader(oddB.size()) + oddB},
       exactHeader(oddA.size() + oddB.size()) + oddA + oddB},
      {"a LIST chunk before the data, in every header",
       {exactHeader(a.size(), list) + a, exactHeader(b.size(), list) + b},
       exactHeader(ab.size(), list) + ab},
      {"records that only begin like a header are samples",
       {exactHeader(a.size()) + a, lookalike, "RI"},
       exactHeader(a.size() + lookalike.size() + 2) + a + lookalike + "RI"},
      {"a later header cut off by the end of the stream",
       {exactHeader(a.size()) + a, headerB.substr(0, 16)},
       exactHeader(a.size()) + a},
      {"a well-formed file with a chunk after the data",
       {trailing.substr(0, 100), trailing.substr(100)},
       trailing},
      {"a chunk too large for a header: left alone",
       {wavHeader(kStreamMarker, kStreamMarker, hugeChunk) + a, headerB + b},
       wavHeader(kStreamMarker, kStreamMarker, hugeChunk) + a + headerB + b},
      {"empty records between",
       {exactHeader(a.size()) + a, "", headerB + b, ""},
       exactHeader(ab.size()) + ab},
      {"no records", {}, ""},
  };
}

TEST(WavRepair, MakesOneWavOfEveryStreamShape) {
  for (const ShapeCase& c : shapeCases()) {
    // The views borrow from `c`, which stays valid because the loop keeps the returned vector
    // alive until it ends.
    const std::vector<std::string_view> views(c.records.begin(), c.records.end());
    const std::string got = repairWav(views);
    EXPECT_TRUE(got == c.expected) << c.name << ": " << firstDifference(got, c.expected);
  }
}

// A record's samples after its header never pass through the repair: the caller appends them
// where they were decoded.
TEST(WavRepair, OnlyHeaderBytesGoThroughTheFilter) {
  const std::string a = sampleBytes(300, 1);
  const std::string b = sampleBytes(300, 2);
  // One repair sees all three records, since what becomes of a header depends on whether one came
  // before it. `startRecord` goes before each record's `filter`.
  WavRepair repair;
  std::string kept;

  repair.startRecord();
  const std::string first = exactHeader(a.size()) + a;
  // The result is how many bytes of the record were dealt with, here the header's length; the
  // caller takes the samples from that offset on.
  EXPECT_EQ(repair.filter(first, kept), exactHeader(0).size());
  EXPECT_EQ(kept, exactHeader(a.size()));
  // No longer watching: the rest of this record need not be shown to the filter.
  EXPECT_FALSE(repair.watching());

  kept.clear();
  repair.startRecord();
  const std::string later = exactHeader(b.size()) + b;
  // As many bytes are consumed as for the first header, but none are kept: the caller still skips
  // the header, and the file does not get a second one.
  EXPECT_EQ(repair.filter(later, kept), exactHeader(0).size());
  EXPECT_EQ(kept, "");
  EXPECT_FALSE(repair.watching());

  // A record of samples costs one byte of looking.
  kept.clear();
  repair.startRecord();
  // The byte looked at is handed back through `kept`, so the caller appends from offset 1 and
  // loses nothing.
  EXPECT_EQ(repair.filter(b, kept), 1u);
  EXPECT_EQ(kept, b.substr(0, 1));
  EXPECT_FALSE(repair.watching());
  // Counts the second record's header; the first was kept, and the third record had none.
  EXPECT_EQ(repair.headersDropped(), 1u);
}

}  // namespace
}  // namespace kestrova::audio
