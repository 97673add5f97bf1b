/*
 * Turns a WAV with a 44-byte header and 16-bit mono samples into the bytes of a requested format,
 * and tells how many samples the result stands for. encode_speech chooses by format name: WAV is
 * copied, while the other formats first pass through samples_24k and then as_bytes, LAME or
 * libopusenc. decoded_samples encodes nothing; it takes its count from the WAV's size and from
 * resampled_count, which samples_24k also uses, so both agree on the length. Calls share no state,
 * and encoder failures come back as error results.
 */
#include "tools/vendor_sim/encode.h"

#include <lame/lame.h>
#include <opus/opusenc.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "tools/vendor_sim/speech.h"

namespace kestrova::vendor_sim {

namespace {

// Reads little-endian from the top byte down: 22 56 00 00 (hex) gives 0x5622, or 22050. The caller
// must make sure that four bytes exist at `at`.
std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// The number of 24000 Hz samples that `n` samples at `rate` become.
std::size_t resampled_count(std::size_t n, std::uint32_t rate) {
  // The rate 0 test also guards the division below, which rounds down: 100 samples at 22050 Hz
  // become 108.
  if (rate == kToneSampleRate || rate == 0 || n == 0) return n;
  return n * kToneSampleRate / rate;
}

std::vector<std::int16_t> samples_24k(std::string_view wav) {
  std::vector<std::int16_t> out;
  if (wav.size() < 44) return out;
  // A WAV header keeps its sample rate at byte 24; the samples start at byte 44, and an odd last
  // byte is dropped.
  const std::uint32_t rate = u32_at(wav, 24);
  const std::string_view data = wav.substr(44);
  const std::size_t n = data.size() / 2;
  std::vector<std::int16_t> in(n);
  for (std::size_t i = 0; i < n; ++i) {
    in[i] = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(static_cast<unsigned char>(data[2 * i]) |
                                   (static_cast<unsigned char>(data[2 * i + 1]) << 8)));
  }
  if (rate == kToneSampleRate || rate == 0 || n == 0) return in;
  const std::size_t m = resampled_count(n, rate);
  out.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    // Output sample j falls between two input samples. At 22050 Hz, j = 1 lies at 0.91875, so
    // neighbours 0 and 1000 give 919.
    const double at = static_cast<double>(j) * rate / kToneSampleRate;
    const std::size_t i = static_cast<std::size_t>(at);
    const double frac = at - static_cast<double>(i);
    const double a = in[i];
    // The last input sample has no right neighbour and stands in for it, which keeps the read
    // inside `in`.
    const double b = i + 1 < n ? in[i + 1] : in[i];
    out[j] = static_cast<std::int16_t>(std::lround(a + (b - a) * frac));
  }
  return out;
}

std::string as_bytes(const std::vector<std::int16_t>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (const std::int16_t s : samples) {
    // Shifting the unsigned value puts the low byte first whatever the host's byte order.
    const auto u = static_cast<std::uint16_t>(s);
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

struct LameClose {
  void operator()(lame_global_flags* g) const { lame_close(g); }
};

Result<std::string> mp3_of(std::vector<std::int16_t> samples) {
  std::unique_ptr<lame_global_flags, LameClose> lame(lame_init());
  if (!lame) return make_error("lame_init failed");
  lame_global_flags* g = lame.get();
  lame_set_in_samplerate(g, static_cast<int>(kToneSampleRate));
  lame_set_out_samplerate(g, static_cast<int>(kToneSampleRate));
  lame_set_num_channels(g, 1);
  lame_set_mode(g, MONO);
  lame_set_brate(g, 64);
  lame_set_bWriteVbrTag(g, 1);
  // The settings above take effect here, so they must come before this call.
  if (lame_init_params(g) < 0) return make_error("lame_init_params failed");
  // lame.h's bound for one call: 1.25 times the samples plus 7200 bytes.
  std::string out(samples.size() * 5 / 4 + 7200, '\0');
  auto* buffer = reinterpret_cast<unsigned char*>(out.data());
  const int written =
      lame_encode_buffer(g, samples.data(), samples.data(), static_cast<int>(samples.size()),
                         buffer, static_cast<int>(out.size()));
  if (written < 0) return make_error("lame_encode_buffer failed");
  // Flushing writes the frames LAME still holds behind those already written, within the room
  // left.
  const int flushed =
      lame_encode_flush(g, buffer + written, static_cast<int>(out.size()) - written);
  if (flushed < 0) return make_error("lame_encode_flush failed");
  out.resize(static_cast<std::size_t>(written + flushed));
  // The first frame was written as a placeholder for the LAME tag; now its figures are known.
  unsigned char tag[2880];
  const std::size_t tag_size = lame_get_lametag_frame(g, tag, sizeof tag);
  // The tag overwrites exactly as many bytes as it has, so the audio frames behind it do not move;
  // size 0 leaves the stream as it is.
  if (tag_size > 0 && tag_size <= out.size())
    out.replace(0, tag_size, reinterpret_cast<char*>(tag), tag_size);
  return out;
}

// `user` is the output string of ogg_opus_of; returning 0 tells libopusenc that the write
// succeeded.
int append_page(void* user, const unsigned char* bytes, opus_int32 length) {
  static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(bytes),
                                          static_cast<std::size_t>(length));
  return 0;
}

int close_nothing(void*) {
  return 0;
}

Result<std::string> ogg_opus_of(const std::vector<std::int16_t>& samples) {
  std::string out;
  std::unique_ptr<OggOpusComments, decltype(&ope_comments_destroy)> comments(ope_comments_create(),
                                                                             ope_comments_destroy);
  if (!comments) return make_error("ope_comments_create failed");
  const OpusEncCallbacks callbacks{append_page, close_nothing};
  int error = 0;
  std::unique_ptr<OggOpusEnc, decltype(&ope_encoder_destroy)> encoder(
      ope_encoder_create_callbacks(&callbacks, &out, comments.get(),
                                   static_cast<opus_int32>(kToneSampleRate), 1, 0, &error),
      ope_encoder_destroy);
  if (!encoder || error != OPE_OK)
    return make_error(std::string("opusenc: ") + ope_strerror(error));
  if (int e = ope_encoder_write(encoder.get(), samples.data(), static_cast<int>(samples.size()));
      e != OPE_OK) {
    return make_error(std::string("opusenc write: ") + ope_strerror(e));
  }
  // Draining pushes the remaining audio out through append_page, so it must follow the last write.
  if (int e = ope_encoder_drain(encoder.get()); e != OPE_OK) {
    return make_error(std::string("opusenc drain: ") + ope_strerror(e));
  }
  // The encoder holds a pointer to `out`, so it is destroyed before the string is returned.
  encoder.reset();
  return out;
}

}  // namespace

bool known_format(std::string_view format) {
  return format == "wav" || format == "pcm" || format == "mp3" || format == "ogg_opus";
}

std::string pcm_24k(std::string_view wav) {
  return as_bytes(samples_24k(wav));
}

// For 44144 bytes at 22050 Hz, "wav" gives 22050 samples at 22050 Hz and "mp3" 24000 at 24000 Hz.
// Input shorter than a header gives zero for both fields.
SampleCount decoded_samples(std::string_view wav, std::string_view format) {
  if (wav.size() < 44) return {};
  const std::uint32_t rate = u32_at(wav, 24);
  const std::size_t n = (wav.size() - 44) / 2;
  if (format == "wav") return {static_cast<std::int64_t>(n), rate};
  return {static_cast<std::int64_t>(resampled_count(n, rate)), kToneSampleRate};
}

// The names here must match those in known_format; a new format needs a branch in both.
Result<std::string> encode_speech(std::string_view wav, std::string_view format) {
  if (format == "wav") return std::string(wav);
  if (format == "pcm") return pcm_24k(wav);
  if (format == "mp3") return mp3_of(samples_24k(wav));
  if (format == "ogg_opus") return ogg_opus_of(samples_24k(wav));
  return make_error("unknown format " + std::string(format));
}

}  // namespace kestrova::vendor_sim
