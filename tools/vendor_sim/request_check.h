// Checks a recorded synthesis request against what the vendor accepts: the path, the method,
// each required header exactly once with its expected value, and the exact shape of the JSON
// body. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tools/vendor_sim/options.h"
#include "tools/vendor_sim/recorder.h"
#include "tools/vendor_sim/word_times.h"

namespace kestrova::vendor_sim {

inline constexpr std::string_view kSpeechPath = "/api/v3/tts/unidirectional";

struct AcceptedRequest {
  std::string request_id;
  std::string text;
  std::int64_t speech_rate = 0;
  std::string format = "wav";  // req_params.audio_params.format
  std::size_t speaker = 0;     // the place of req_params.speaker among the --speaker values
  // req_params.additions carried a context_texts whose first item is a non-empty string: the
  // speech is spoken in a style, which the simulator makes audible as a slower tempo.
  bool styled = false;
  // req_params.audio_params.enable_subtitle or enable_timestamp was true (subtitle wins).
  WordLayout words = WordLayout::kNone;
};

struct Rejection {
  unsigned status = 400;  // 404 wrong path, 405 wrong method, 401 wrong key, else 400
  std::string message;    // one line naming what was wrong
};

std::variant<AcceptedRequest, Rejection> check_request(const RecordedRequest& request,
                                                       const Options& options);

// The object that a body's req_params.additions holds, parsed out of its string and written
// again compactly; nothing when the body has no such member or it holds no JSON object.
std::optional<std::string> additions_of(std::string_view body);

// 36 characters, 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool is_v4_uuid(std::string_view text);

}  // namespace kestrova::vendor_sim
