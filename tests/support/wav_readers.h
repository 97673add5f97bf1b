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

}  // namespace kestrova::testing
