// Every way the speech route turns a request away, in one catalogue: for each, the reply (its
// status and body), its log line and its metric cause. Called from request tasks.
#pragma once

#include <string_view>

#include "server/http_types.h"

namespace kestrova::observability {
class Metrics;
}  // namespace kestrova::observability

namespace kestrova::speech {

enum class Refused {
  method,            // 405, not counted
  key,               // 401
  configuration,     // 503, the configuration error in its message
  rate_local,        // 429 and its line
  rate_shared,       // 429 and its line
  busy_memory,       // a memory budget, or the client's share of the reply budget, is full
  body_over_budget,  // the body found no room in its budget while it arrived
  body_too_large,    // 413
  body_read,         // 400
  invalid_json,      // 400
  input_empty,       // 400
  input_too_long,    // 400
  instructions_type,      // 400, "instructions" that is not a string (with the setting)
  instructions_too_long,  // 400, over kMaxInstructionsCharacters (with the setting)
  response_format,   // 400, the format asked for in its message
  stream_format,     // 400, the stream format asked for in its message
  caption_format,    // 400, the captioned route's caption format asked for in its message
  busy_local,        // every slot taken
  busy_fleet,        // the fleet's cap reached, the cap in its line (the last: see refusals.cpp)
};

// What some refusals name.
struct RefusalDetail {
  std::string_view clientIP;  // the client address of the log lines
  std::string_view value;     // the configuration error, or the format asked for
  int fleetCap = 0;
};

// Writes the refusal's reply and log line, and counts it in `metrics` (may be null).
server::Awaitable<void> refuse(observability::Metrics* metrics, server::ResponseWriter& w,
                               Refused why, const RefusalDetail& detail = {});

// The busy reply alone, without a log line: for a synthesis whose audio found no room.
server::Awaitable<void> busyReply(server::ResponseWriter& w);

}  // namespace kestrova::speech
