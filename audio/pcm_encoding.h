// The two encodings the service makes itself from the vendor's raw PCM (16-bit mono
// little-endian at kSampleRate): a WAV file with one exact header, and FLAC through libFLAC's
// stream encoder writing to memory. Pure code on bytes; safe from any thread, but FLAC costs
// CPU time in proportion to the audio, so run it on a worker, never on an I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrova::audio {

// The canonical 44-byte header of a PCM 16-bit mono WAV of `dataBytes` sample bytes.
std::string wavHeader(std::uint32_t sampleRate, std::uint32_t dataBytes);

// The header of a streamed WAV, whose length is not known when it goes out: both sizes carry
// the stream marker 0xFFFFFFFF, which players read as "to the end of the data".
std::string wavStreamHeader(std::uint32_t sampleRate);

// The header of a WAV of `pcmBytes` sample bytes, a final odd byte (half a sample) left out, so
// that the samples can follow it as they are, without a copy. Fails when they do not fit a
// WAV's 32-bit sizes.
Result<std::string> wavFileHeader(std::size_t pcmBytes, std::uint32_t sampleRate);

// The header, then the samples; a final odd byte (half a sample) is left out. Fails when the
// samples do not fit a WAV's 32-bit sizes.
Result<std::string> pcmToWav(std::string_view pcm, std::uint32_t sampleRate);

// A FLAC file of the samples (a final odd byte left out), its STREAMINFO complete (sample
// count and MD5). The output may not pass the raw size plus an eighth plus 64 KiB (FLAC falls
// back to verbatim frames, so a correct encoder stays far below); past that, or on any encoder
// failure, an error.
Result<std::string> pcmToFlac(std::string_view pcm, std::uint32_t sampleRate);

}  // namespace kestrova::audio
