// The WAV and FLAC the service makes from the vendor's PCM: WAV read back by soxi, FLAC decoded
// by libFLAC's own decoder with its MD5 check, sample for sample, around the encoder's block
// sizes and for audio that does not compress.
#include "audio/pcm_encoding.h"

#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/wav_readers.h"

namespace kestrova::audio {
namespace {

// Packs samples as 16-bit little-endian PCM. The cast to unsigned comes first so that the shift
// yields the plain high byte: -2 becomes 0xfffe and is written as fe, then ff.
std::string pcmOf(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (const std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// Samples spread over the whole 16-bit range, with nothing for a predictor to find. The seed is
// fixed, so a failing run can be repeated.
std::vector<std::int16_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(-32768, 32767);
  std::vector<std::int16_t> out(n);
  for (auto& s : out) s = static_cast<std::int16_t>(value(random));
  return out;
}

// A ramp in steps of 37 that wraps: sample 540 is 9980 and sample 541 is 17 - 10000 = -9983. The
// arithmetic is unsigned, so small values of `i` wrap below zero, and the narrowing to 16 bits
// brings back the negative value, -10000 for the first sample.
std::vector<std::int16_t> sweep(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>((i * 37) % 20000 - 10000);
  return out;
}

struct Decoded {
  std::vector<std::int16_t> samples;
  unsigned rate = 0;
  unsigned channels = 0;
  std::uint64_t announced = 0;  // STREAMINFO's total samples
  bool failed = false;
};

// The one object that the decoder's callbacks share through their `void*`: the read position going
// in and what was decoded coming out. `bytes` is borrowed and must outlive the decoding.
struct Input {
  const std::string* bytes;
  std::size_t at = 0;
  Decoded decoded;
};

// `*bytes` is the buffer's capacity on entry and the count delivered on return. Zero bytes are
// delivered once `at` reaches the end, and that is reported as the end of the stream.
FLAC__StreamDecoderReadStatus readIn(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                     void* data) {
  auto* in = static_cast<Input*>(data);
  const std::size_t n = std::min(*bytes, in->bytes->size() - in->at);
  std::copy_n(in->bytes->data() + in->at, n, reinterpret_cast<char*>(buffer));
  in->at += n;
  *bytes = n;
  return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

// Keeps channel 0 alone, narrowed to 16 bits. That loses nothing for 16-bit mono audio; the
// channel count is recorded apart, by `metadataIn`, for the test to check.
FLAC__StreamDecoderWriteStatus writeIn(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const channels[], void* data) {
  auto* in = static_cast<Input*>(data);
  for (unsigned i = 0; i < frame->header.blocksize; ++i) {
    in->decoded.samples.push_back(static_cast<std::int16_t>(channels[0][i]));
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void metadataIn(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
  auto* in = static_cast<Input*>(data);
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  in->decoded.rate = m->data.stream_info.sample_rate;
  in->decoded.channels = m->data.stream_info.channels;
  in->decoded.announced = m->data.stream_info.total_samples;
}

// The decoder may resynchronise after an error and go on, so the flag is never cleared: later good
// frames cannot hide the damage.
void errorIn(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
  static_cast<Input*>(data)->decoded.failed = true;
}

// libFLAC's decoder with MD5 checking: a STREAMINFO left unwritten, or samples that differ from
// the ones it was made of, fail here.
Decoded decodeFlac(const std::string& flac) {
  Input in{&flac, 0, {}};
  // MD5 checking has to be asked for before the decoder is initialised; afterwards libFLAC refuses
  // the setting.
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  (void)FLAC__stream_decoder_set_md5_checking(decoder, true);
  // The four null callbacks are seek, tell, length and eof: the input is read forward once, and
  // its end is told by `readIn`'s status.
  EXPECT_EQ(FLAC__stream_decoder_init_stream(decoder, readIn, nullptr, nullptr, nullptr, nullptr,
                                             writeIn, metadataIn, errorIn, &in),
            FLAC__STREAM_DECODER_INIT_STATUS_OK);
  if (!FLAC__stream_decoder_process_until_end_of_stream(decoder)) in.decoded.failed = true;
  // finish() is false when the MD5 of the decoded samples differs from STREAMINFO's.
  if (!FLAC__stream_decoder_finish(decoder)) in.decoded.failed = true;
  FLAC__stream_decoder_delete(decoder);
  // `in` holds the results itself, so they outlive the decoder deleted above.
  return in.decoded;
}

// The size bound checked last is the PCM plus an eighth plus 64 KiB: the 30000 noise samples are
// 60000 bytes, so their file may take 60000 + 7500 + 65536 = 133036.
TEST(PcmToFlac, DecodesToTheSameSamplesAroundBlockSizesAndForNoise) {
  struct Case {
    std::string name;
    std::vector<std::int16_t> samples;
  };
  // 4097 samples leave a single one beyond a block of 4096, and 48000 are eleven such blocks and
  // 2944 samples. In the extremes, neighbours differ by 65535, which does not fit in 16 bits, so a
  // predictor working in that width would overflow.
  const std::vector<Case> cases = {
      {"one sample", {1234}},
      {"one block less one", sweep(4095)},
      {"one block", sweep(4096)},
      {"one block and one", sweep(4097)},
      {"two seconds", sweep(48000)},
      {"noise", noise(30000, 7)},
      {"extremes", {-32768, 32767, -32768, 32767, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pcm = pcmOf(c.samples);
    const auto flac = pcmToFlac(pcm, 24000);
    // Fatal for the test, since the lines below take the value.
    ASSERT_TRUE(flac.ok()) << flac.error().message;
    EXPECT_EQ(flac.value().substr(0, 4), "fLaC");
    const Decoded decoded = decodeFlac(flac.value());
    EXPECT_FALSE(decoded.failed);
    EXPECT_EQ(decoded.rate, 24000u);
    EXPECT_EQ(decoded.channels, 1u);
    // A total of zero means "unknown" in STREAMINFO, which a decoder accepts, so the samples
    // coming back right would not show that the total was filled in.
    EXPECT_EQ(decoded.announced, c.samples.size());
    EXPECT_EQ(decoded.samples, c.samples);
    // Within the bound that the encoder may not pass.
    EXPECT_LE(flac.value().size(), pcm.size() + pcm.size() / 8 + 65536);
  }
}

// 100 samples are 200 bytes and the added byte makes 201: the odd byte must neither fail the
// encoding nor turn into a 101st sample.
TEST(PcmToFlac, AFinalHalfSampleIsLeftOut) {
  const std::vector<std::int16_t> samples = sweep(100);
  const auto flac = pcmToFlac(pcmOf(samples) + "\x7f", 24000);
  ASSERT_TRUE(flac.ok());
  EXPECT_EQ(decodeFlac(flac.value()).samples, samples);
}

TEST(PcmToWav, SoxiReadsExactlyTheSamplesBehindTheHeader) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{24000}}) {
    SCOPED_TRACE(n);
    const std::string pcm = pcmOf(sweep(n));
    // Each length is tried with and without a stray final byte, and both must give the same file
    // size: for one sample, 44 + 2 = 46 bytes.
    for (const std::string& extra : {std::string(), std::string("\x01")}) {
      const auto wav = pcmToWav(pcm + extra, 24000);
      ASSERT_TRUE(wav.ok());
      EXPECT_EQ(wav.value().size(), 44 + pcm.size());
      // The samples follow the 44-byte header unchanged, with the stray byte gone.
      EXPECT_EQ(wav.value().substr(44), pcm);
      std::string why;
      const auto reading = testing::read_with_soxi(wav.value(), why);
      // Stops here when there is no reading, as the lines below dereference it; `why` goes into
      // the failure message.
      ASSERT_TRUE(reading) << why;
      // With one channel a frame is one sample, so a header that counted the stray byte or gave a
      // wrong data size would show here.
      EXPECT_EQ(reading->frames, static_cast<long long>(n));
      EXPECT_EQ(reading->rate, 24000);
      EXPECT_EQ(reading->channels, 1);
    }
  }
}

}  // namespace
}  // namespace kestrova::audio
