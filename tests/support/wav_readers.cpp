/*
 * Hands audio bytes to outside command-line programs and turns what they print into numbers that
 * tests can compare. Each reader looks its programs up on PATH, writes the bytes to a temporary
 * file that lives until the reader returns, starts the programs on it through run() and parses
 * their standard output. The first step that reports a failure leaves its reason in `why` and ends
 * the reader with nullopt; on success `why` keeps whatever it held before.
 */
#include "tests/support/wav_readers.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kestrova::testing {
namespace {

// A copy of `bytes` in the temporary folder, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    static std::atomic<int> serial{0};
    // The process id keeps test processes apart and the atomic counter keeps objects and threads
    // of one process apart: the second file of process 812 is kestrova_wav_812_1.wav.
    path_ = std::filesystem::temp_directory_path() / ("kestrova_wav_" + std::to_string(::getpid()) +
                                                      "_" + std::to_string(serial++) + ".wav");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child process opens it.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() {
    // The overload taking an error_code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  // A copy would hold the same path, and whichever object died first would delete the file under
  // the other.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The program's standard output, or nullopt with its standard error in `why`.
std::optional<std::string> run(const std::vector<std::string>& argv, std::string& why) {
  Process process(argv, base_environment());
  const std::optional<int> status = process.wait_exit(std::chrono::seconds(20));
  // An empty optional is unequal to 0 as well, so a missing exit status takes the same failure
  // path as a nonzero one.
  if (status != 0) {
    why = argv[0] + " failed: " + process.stderr_text();
    return std::nullopt;
  }
  return process.stdout_text();
}

}  // namespace

std::string find_program(const std::string& name) {
  const std::string path = base_environment()["PATH"];
  std::size_t at = 0;
  while (at <= path.size()) {
    // The last entry has no colon after it, so npos is cut down to the length. With "/a:/b" the
    // entries end at 2 and 5, and `at` then becomes 6, which ends the loop.
    const std::size_t colon = std::min(path.find(':', at), path.size());
    const std::string candidate = path.substr(at, colon - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return {};
}

std::optional<WavReading> read_with_soxi(const std::string& wav, std::string& why) {
  const std::string soxi = find_program("soxi");
  if (soxi.empty()) {
    why = "soxi is not on PATH";
    return std::nullopt;
  }
  const TempFile file(wav);
  WavReading reading;
  for (const char* flag : {"-s", "-D", "-r", "-c"}) {
    const auto out = run({soxi, flag, file.path()}, why);
    if (!out) return std::nullopt;
    std::istringstream in(*out);
    if (flag[1] == 's') in >> reading.frames;
    if (flag[1] == 'D') in >> reading.seconds;
    if (flag[1] == 'r') in >> reading.rate;
    if (flag[1] == 'c') in >> reading.channels;
    if (!in) {
      why = "soxi " + std::string(flag) + " printed '" + *out + "'";
      return std::nullopt;
    }
  }
  return reading;
}

std::optional<WavReading> read_with_python_wave(const std::string& wav, std::string& why) {
  const std::string python = find_program("python3");
  if (python.empty()) {
    why = "python3 is not on PATH";
    return std::nullopt;
  }
  // readframes() returns bytes, so the script divides by the bytes of one frame: 4800 bytes of
  // 16-bit mono are 2400 frames.
  static constexpr const char* kScript =
      "import sys, wave\n"
      "w = wave.open(sys.argv[1], 'rb')\n"
      "n = w.getnframes()\n"
      "got = len(w.readframes(n)) // (w.getsampwidth() * w.getnchannels())\n"
      "print(n, got, n / w.getframerate(), w.getframerate(), w.getnchannels())\n";
  const TempFile file(wav);
  const auto out = run({python, "-c", kScript, file.path()}, why);
  if (!out) return std::nullopt;
  std::istringstream in(*out);
  WavReading reading;
  long long read = -1;
  in >> reading.frames >> read >> reading.seconds >> reading.rate >> reading.channels;
  // A header announcing 100 frames over data for 60 prints "100 60 ..." and is refused here.
  if (!in || read != reading.frames) {
    why = "python's wave read '" + *out + "'";
    return std::nullopt;
  }
  return reading;
}

}  // namespace kestrova::testing

namespace kestrova::testing {

std::optional<AudioReading> read_with_ffmpeg(const std::string& bytes, bool raw_pcm,
                                             std::string& why) {
  const std::string ffprobe = find_program("ffprobe");
  const std::string ffmpeg = find_program("ffmpeg");
  if (ffprobe.empty() || ffmpeg.empty()) {
    why = "ffprobe or ffmpeg is not on PATH";
    return std::nullopt;
  }
  const TempFile file(bytes);
  std::vector<std::string> input;
  // Headerless samples need their format, rate and channel count spelled out. Both commands place
  // these options before the file name, because ffmpeg applies options to the input that follows
  // them.
  if (raw_pcm) input = {"-f", "s16le", "-ar", "24000", "-ac", "1"};
  std::vector<std::string> probe = {ffprobe, "-v", "error"};
  probe.insert(probe.end(), input.begin(), input.end());
  probe.insert(probe.end(),
               {"-show_entries", "stream=codec_name,sample_rate,channels:format=duration", "-of",
                "default=nw=1", file.path()});
  const auto probed = run(probe, why);
  if (!probed) return std::nullopt;
  AudioReading reading;
  std::istringstream lines(*probed);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "codec_name") reading.codec = value;
    if (key == "sample_rate") reading.rate = std::stoi(value);
    if (key == "channels") reading.channels = std::stoi(value);
    if (key == "duration") reading.seconds = std::stod(value);
  }
  std::vector<std::string> decode = {ffmpeg, "-v", "error", "-nostdin"};
  decode.insert(decode.end(), input.begin(), input.end());
  decode.insert(decode.end(), {"-i", file.path(), "-f", "s16le", "-ac", "1", "-ar", "24000", "-"});
  const auto decoded = run(decode, why);
  if (!decoded) return std::nullopt;
  // The decoder was told to write 16-bit mono, two bytes a sample, so 48000 bytes are 24000
  // samples, or one second.
  reading.decoded_samples = static_cast<long long>(decoded->size() / 2);
  return reading;
}

}  // namespace kestrova::testing
