// The audio the simulator streams back: real speech from espeak-ng, or a 440 Hz tone when
// espeak-ng is not wanted or fails. Always one complete WAV file (RIFF, PCM 16-bit mono).
// SpeechMaker is safe to call from several threads; speak() blocks for as long as espeak-ng
// runs, so the server calls it off its network threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/result.h"
#include "tools/vendor_sim/options.h"

namespace kestrova::vendor_sim {

inline constexpr std::uint32_t kToneSampleRate = 24000;

// The canonical 44-byte header of a PCM 16-bit mono WAV holding `data_bytes` of samples.
std::string wav_header(std::uint32_t sample_rate, std::uint32_t data_bytes);

// A speech in a style (a request's context_texts) is this much slower, in both voices, so that
// a test hears that the style arrived.
inline constexpr int kStyledTempoPercent = 150;

// 440 Hz (or `frequency`) at 24000 Hz, about 60 ms (`ms_per_character`) for each character of
// `text` (at least one, at most 10 s).
std::string tone_wav(std::string_view text, double frequency = 440.0, int ms_per_character = 60);

// Rewrites a WAV whose size fields are placeholders (espeak-ng writes to a pipe, so it cannot
// know them) into the canonical header followed by the samples. Fails unless it is PCM 16-bit
// mono with at least one sample.
Result<std::string> canonical_wav(std::string_view bytes);

// The audio records of a canonical WAV (as wav_header() writes, then the samples), up to
// `chunk` sample bytes each: with kOnce cuts of the file itself, with kEach every record its
// own canonical header for its samples followed by them.
std::vector<std::string> wav_records(std::string_view wav, std::size_t chunk, WavHeaders headers);

// Runs `espeak-ng --stdout --stdin` with `text` on its standard input (never on its command
// line) and returns its WAV, made canonical. Kills it after `limit`. A `pitch` other than
// espeak-ng's default 50 is passed with -p, a `words_per_minute` other than its default 175
// with -s.
Result<std::string> espeak_wav(std::string_view text, std::chrono::milliseconds limit,
                               int pitch = 50, int words_per_minute = 175);

class SpeechMaker {
 public:
  explicit SpeechMaker(SpeechSource source) : source_(source) {}

  // The WAV for `text` in the voice of the account's `speaker`-th speaker (0, the first, is
  // 440 Hz or espeak-ng's default pitch; each further one is higher, so that a test can hear
  // which speaker spoke), `styled` at the slower tempo; repeated texts come from a small cache.
  std::shared_ptr<const std::string> speak(const std::string& text, std::size_t speaker = 0,
                                           bool styled = false);

 private:
  static constexpr std::size_t kCacheEntries = 64;

  SpeechSource source_;
  std::mutex mutex_;
  std::map<std::tuple<std::string, std::size_t, bool>, std::shared_ptr<const std::string>> cache_;
};

}  // namespace kestrova::vendor_sim
