// Fuzz target for what the service makes of the vendor's PCM: any bytes (the vendor's, so
// outside input) must give a WAV of the header plus the even part of them, and a FLAC file
// within its bound; the first line of the input, as a requested format, must choose that very
// format or none.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "audio/formats.h"
#include "audio/pcm_encoding.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "pcm_encoding_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view pcm(reinterpret_cast<const char*>(data), size);

  const auto wav = kestrova::audio::pcmToWav(pcm, 24000);
  if (!wav.ok()) fail("pcmToWav failed");
  const std::size_t even = size & ~static_cast<std::size_t>(1);
  if (wav.value().size() != 44 + even || wav.value().substr(44) != pcm.substr(0, even)) {
    fail("the WAV is not the header and the samples");
  }

  const auto flac = kestrova::audio::pcmToFlac(pcm, 24000);
  if (!flac.ok()) fail("pcmToFlac failed");
  if (flac.value().substr(0, 4) != "fLaC") fail("no FLAC signature");
  if (flac.value().size() > size + size / 8 + 65536) fail("FLAC output over its bound");

  const std::string_view line = pcm.substr(0, pcm.find('\n'));
  if (const auto choice = kestrova::audio::chooseFormat(line)) {
    if (!line.empty() && choice->name != line) fail("a format chose another");
  }
  return 0;
}
