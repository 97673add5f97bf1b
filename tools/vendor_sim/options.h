// Command line of the vendor simulator: where it listens, its certificate and the credentials
// and speaker it expects. Parsed once by main() before anything runs; read-only afterwards.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrova::vendor_sim {

enum class SpeechSource { kEspeak, kTone };

// How a streamed WAV is laid over the audio records. The vendor documents that, asked for
// "wav", it sends a header more than once: every record its own.
enum class WavHeaders {
  kEach,  // every audio record a WAV of its own: a header sized for its samples, then them
  kOnce,  // one header for the whole file; the records are cuts of the file
};

struct Options {
  std::string listen_host;  // "127.0.0.1" or "::1"
  int listen_port = 0;      // 0: the system picks a free port
  std::string cert_file;
  std::string key_file;
  std::string api_key = "test-api-key";
  std::string resource_id = "test-resource";
  // The speakers a request may name; each --speaker adds one, and the first replaces this
  // default.
  std::vector<std::string> speakers = {"test-speaker"};
  int parent_pid = 0;  // when set, the simulator stops once that process has ended
  // How long a connection may wait for its next request before the simulator closes it.
  std::chrono::milliseconds keepalive{60000};
  SpeechSource speech = SpeechSource::kTone;
  // The layout of scenarios that do not choose one with headers=.
  WavHeaders wav_headers = WavHeaders::kEach;
};

// `args` excludes the program name. Without --speech, espeak is chosen when espeak-ng is on PATH.
Result<Options> parse_options(const std::vector<std::string>& args);

// "each" or "once".
Result<WavHeaders> parse_wav_headers(std::string_view text);

const char* usage_text();

// True when an executable file of that name is in one of the PATH folders.
bool on_path(const std::string& program);

}  // namespace kestrova::vendor_sim
