/*
 * Turns raw 16-bit mono samples into the bytes of a WAV or FLAC file. For WAV, one function lays
 * out the 44 header bytes, and the streamed and whole-file variants both start from its result.
 * For FLAC, samples are widened block by block and handed to libFLAC, which returns its output
 * through callbacks that share one MemoryOutput. That object must live until the encoder is
 * finished, and its bytes are a complete file only then.
 */
#include "audio/pcm_encoding.h"

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

namespace kestrova::audio {

namespace {

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void putU16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

// Needs 2 * i + 1 < pcm.size(). Going through unsigned char keeps a low byte of 0x80 or more from
// spreading its sign over the high one: FE FF gives 0xFFFE, that is -2.
std::int16_t sampleAt(std::string_view pcm, std::size_t i) {
  const auto lo = static_cast<unsigned char>(pcm[2 * i]);
  const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

// The encoder's output in memory. libFLAC seeks back once at the end to rewrite STREAMINFO
// with the sample count and MD5, so writes go at `at`, over earlier bytes or past the end.
struct MemoryOutput {
  std::string bytes;
  std::size_t at = 0;
  std::size_t limit = 0;
  bool overflowed = false;
};

FLAC__StreamEncoderWriteStatus writeOut(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                        size_t length, uint32_t, uint32_t, void* data) {
  auto* out = static_cast<MemoryOutput*>(data);
  // Checked before the resize, so the string never grows past the limit; the flag lets pcmToFlac
  // tell this failure from the encoder's own.
  if (out->at + length > out->limit) {
    out->overflowed = true;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  // Grows only when the write passes the end: a rewrite of earlier bytes leaves the frames after
  // them in place.
  if (out->at + length > out->bytes.size()) out->bytes.resize(out->at + length);
  std::copy_n(reinterpret_cast<const char*>(buffer), length,
              out->bytes.begin() + static_cast<std::ptrdiff_t>(out->at));
  out->at += length;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seekOut(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
  auto* out = static_cast<MemoryOutput*>(data);
  if (offset > out->bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  out->at = static_cast<std::size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tellOut(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                      void* data) {
  *offset = static_cast<const MemoryOutput*>(data)->at;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

struct EncoderDelete {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};

}  // namespace

std::string wavHeader(std::uint32_t sampleRate, std::uint32_t dataBytes) {
  std::string out;
  out.reserve(44);
  out += "RIFF";
  // The RIFF size leaves out the 8 bytes up to its own end: 44 - 8 + dataBytes, so 48036 for
  // 48000. The sum wraps for dataBytes above the bound that wavFileHeader checks.
  putU32(out, 36 + dataBytes);
  out += "WAVEfmt ";
  putU32(out, 16);
  putU16(out, 1);  // PCM
  putU16(out, 1);  // mono
  putU32(out, sampleRate);
  putU32(out, sampleRate * 2);  // bytes per second
  putU16(out, 2);               // bytes per frame
  putU16(out, 16);              // bits per sample
  out += "data";
  putU32(out, dataBytes);
  return out;
}

std::string wavStreamHeader(std::uint32_t sampleRate) {
  std::string out = wavHeader(sampleRate, 0);
  constexpr std::string_view kMarker("\xff\xff\xff\xff", 4);
  out.replace(4, 4, kMarker);   // RIFF size
  out.replace(40, 4, kMarker);  // data size
  return out;
}

Result<std::string> wavFileHeader(std::size_t pcmBytes, std::uint32_t sampleRate) {
  const std::size_t length = pcmBytes & ~static_cast<std::size_t>(1);
  if (length > std::numeric_limits<std::uint32_t>::max() - 36) {
    return make_error("audio too long for a WAV file");
  }
  return wavHeader(sampleRate, static_cast<std::uint32_t>(length));
}

Result<std::string> pcmToWav(std::string_view pcm, std::uint32_t sampleRate) {
  Result<std::string> out = wavFileHeader(pcm.size(), sampleRate);
  if (!out.ok()) return out;
  // Rounded down as in wavFileHeader, so that the header's data size matches the bytes after it.
  out.value().append(pcm.substr(0, pcm.size() & ~static_cast<std::size_t>(1)));
  return out;
}

Result<std::string> pcmToFlac(std::string_view pcm, std::uint32_t sampleRate) {
  const std::size_t samples = pcm.size() / 2;
  std::unique_ptr<FLAC__StreamEncoder, EncoderDelete> encoder(FLAC__stream_encoder_new());
  if (!encoder) return make_error("FLAC encoder: out of memory");
  FLAC__StreamEncoder* e = encoder.get();
  // libFLAC takes settings only before the stream is initialised; the chain stops at the first one
  // refused.
  bool set = FLAC__stream_encoder_set_channels(e, 1) &&
             FLAC__stream_encoder_set_bits_per_sample(e, 16) &&
             FLAC__stream_encoder_set_sample_rate(e, sampleRate) &&
             FLAC__stream_encoder_set_compression_level(e, 5) &&
             FLAC__stream_encoder_set_total_samples_estimate(e, samples);
  if (!set) return make_error("FLAC encoder: settings refused");
  MemoryOutput out;
  // For 48000 bytes of PCM this is 48000 + 6000 + 65536 = 119536; the fixed part leaves room for
  // the metadata when the audio is short or empty.
  out.limit = pcm.size() + pcm.size() / 8 + 65536;
  if (FLAC__stream_encoder_init_stream(e, writeOut, seekOut, tellOut, nullptr, &out) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    return make_error("FLAC encoder: initialisation failed");
  }
  // Converted in blocks, so that the 32-bit copy of the samples stays small.
  std::array<FLAC__int32, 4096> block{};
  for (std::size_t done = 0; done < samples;) {
    const std::size_t n = std::min(block.size(), samples - done);
    for (std::size_t i = 0; i < n; ++i) block[i] = sampleAt(pcm, done + i);
    // On failure the encoder is finished before returning: `out` was declared after it and is
    // destroyed first, so no callback may be left to run later.
    if (!FLAC__stream_encoder_process_interleaved(e, block.data(), static_cast<uint32_t>(n))) {
      (void)FLAC__stream_encoder_finish(e);
      return make_error(out.overflowed ? "FLAC encoder: output over its bound"
                                       : "FLAC encoder: encoding failed");
    }
    done += n;
  }
  // Finishing encodes the samples still buffered and rewrites STREAMINFO, so writeOut can still
  // hit the limit here.
  if (!FLAC__stream_encoder_finish(e)) {
    return make_error(out.overflowed ? "FLAC encoder: output over its bound"
                                     : "FLAC encoder: finishing failed");
  }
  return std::move(out.bytes);
}

}  // namespace kestrova::audio
