// The speech in the vendor's other formats: raw PCM at 24000 Hz, MP3 through libmp3lame and
// Ogg Opus through libopusenc, all made from the canonical WAV of speech.h. Pure code on bytes;
// safe from any thread. Encoding costs CPU time, so the server calls it off its network threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrova::vendor_sim {

// The formats a request may ask for in req_params.audio_params.format.
bool known_format(std::string_view format);

// The samples of a canonical WAV (PCM 16-bit mono) at 24000 Hz, 16-bit little-endian:
// espeak-ng's 22050 Hz are resampled by linear interpolation, the tone passes as it is.
std::string pcm_24k(std::string_view wav);

// How many samples, at which rate, a decoder makes of `wav` sent in `format`: the WAV's own
// for "wav", pcm_24k()'s for the others (mp3's LAME tag and Ogg Opus's granule positions let
// decoders trim the encoders' delay and padding, so they decode to those samples too).
struct SampleCount {
  std::int64_t samples = 0;
  std::uint32_t sample_rate = 0;
};
SampleCount decoded_samples(std::string_view wav, std::string_view format);

// `wav` in `format`: "wav" as it is, "pcm" as pcm_24k(), "mp3" at 64 kbit/s CBR
// with a LAME tag (which states the encoder delay and padding, so decoders trim them), "ogg_opus"
// at the library's default bit rate.
Result<std::string> encode_speech(std::string_view wav, std::string_view format);

}  // namespace kestrova::vendor_sim
