// What the WAV decoders that users have make of a file: sox's soxi and Python's wave module,
// run as child processes on a temporary copy of the bytes. Both read the sizes in the header,
// so a file whose sizes describe less (or more) than it holds shows here.
#pragma once

#include <optional>
#include <string>

namespace kestrova::testing {

// The full path of a program on PATH, or empty.
std::string find_program(const std::string& name);

struct WavReading {
  long long frames = 0;  // samples per channel
  double seconds = 0;
  int rate = 0;
  int channels = 0;
};

// soxi's sample count (-s), duration in seconds (-D), rate and channels; nullopt with the
// reason in `why` when soxi is missing or refuses the file.
std::optional<WavReading> read_with_soxi(const std::string& wav, std::string& why);

// Python's wave.open(): nframes, nframes / framerate, framerate, nchannels; after reading every
// frame with readframes(), which must return all the frames it announced.
std::optional<WavReading> read_with_python_wave(const std::string& wav, std::string& why);

struct AudioReading {
  std::string codec;  // ffprobe's codec_name of the first stream
  int rate = 0;       // its sample_rate (Opus decodes at 48000 Hz)
  int channels = 0;
  double seconds = 0;             // ffprobe's duration of the file
  long long decoded_samples = 0;  // what ffmpeg decodes, at 24000 Hz mono
};

// What ffprobe and ffmpeg make of audio of any format; `raw_pcm` reads the bytes as 16-bit
// little-endian mono at 24000 Hz, which no header announces. nullopt with the reason in `why`
// when either is missing or refuses the bytes.
std::optional<AudioReading> read_with_ffmpeg(const std::string& bytes, bool raw_pcm,
                                             std::string& why);

}  // namespace kestrova::testing
