// What the simulator sends back for one accepted synthesis request: the status, the waits
// before the headers, and for a streamed answer the exact bytes and pauses of its chunked body.
// Built by make_plan() from the request's scenario; pure, safe from any thread. The stream
// writer in server.cpp carries a plan out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tools/vendor_sim/options.h"
#include "tools/vendor_sim/scenario.h"
#include "tools/vendor_sim/word_times.h"

namespace kestrova::vendor_sim {

struct Step {
  enum class Kind {
    kBytes,  // `bytes` as they are (whole lines with their line endings)
    kAudio,  // an audio record of `base64`, `sequence`, then `line_end` (made when written)
    kPause,  // flush what came before, then wait `pause`
    kAbort,  // flush what came before, then drop the TCP connection without any TLS alert
  };
  Kind kind = Kind::kBytes;
  std::string bytes;
  std::shared_ptr<const std::string> base64;
  std::int64_t sequence = 0;
  std::string line_end = "\n";
  std::chrono::milliseconds pause{0};
};

// How a connection is closed instead of answering.
enum class Unanswered {
  kNo,      // the request is answered
  kTcp,     // TCP close without TLS close_notify
  kNotify,  // TLS close_notify, then the TCP close
  kReset,   // TCP reset
};

struct Plan {
  std::string request_id;                   // echoed in "reqid" of the audio records
  Unanswered unanswered = Unanswered::kNo;  // when set, nothing below is sent
  unsigned status = 200;
  bool chunked = true;  // false: `plain_body` with a Content-Length
  std::string plain_body;
  bool hold = false;  // wait for /_sim/release (or 120 s) before answering
  std::chrono::milliseconds header_delay{0};
  std::vector<Step> steps;
};

// Whether the scenario streams the speech of its text (and so needs it before make_plan).
bool needs_speech(const Scenario& scenario);

// The speech of a request as its audio records carry it.
struct Speech {
  std::shared_ptr<const std::string> bytes;  // in `format`; may be null when none is needed
  std::string format = "wav";
  // What a decoder makes of `bytes`: the word times are spread over these samples.
  std::int64_t samples = 0;
  std::uint32_t sample_rate = 0;
};

// `speech` is that of scenario.spoken when needs_speech(), else ignored; `default_headers`
// lays a WAV over the records unless the scenario says headers= (other formats go out in
// cuts whatever it says). `words` places the sentence records of the normal stream.
// Fails for an unknown scenario or a bad parameter; the message names it.
Result<Plan> make_plan(const Scenario& scenario, std::string_view request_id, const Speech& speech,
                       WavHeaders default_headers, WordLayout words = WordLayout::kNone);

// The bytes a kBytes or kAudio step stands for, line end included.
std::string step_bytes(const Step& step, std::string_view request_id);

}  // namespace kestrova::vendor_sim
