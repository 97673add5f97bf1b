// The records of the vendor's V3 response stream: one JSON object per line. Decoding follows
// the shared JSON reading rules (keys case-insensitive, unknown keys ignored, null leaves a
// field empty, a value of the wrong type fails the whole line). Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/text_format.h"

namespace kestrova::backend {

// Record codes: 0 carries audio or sentence information, kCodeFinished ends the synthesis,
// anything else reports a failure.
inline constexpr std::int64_t kCodeOK = 0;
inline constexpr std::int64_t kCodeFinished = 20'000'000;

struct Usage {
  std::int64_t textWords = 0;  // "text_words"
};

struct V3TTSResponse {
  std::string reqId;          // "reqid"
  std::int64_t code = 0;      // "code"
  std::string message;        // "message"
  std::string event;          // "event"
  std::int64_t sequence = 0;  // "sequence"
  // "data": one audio chunk in base64, read in place: a view into the line (into dataText when
  // the literal held escapes), valid until the line or the record changes.
  std::string_view data;
  std::string dataText;
  std::string sentence;                 // "sentence"
  bool isFinal = false;                 // "is_final"
  std::optional<backend::Usage> usage;  // "usage": absent or null means none

  // Back to the empty record; string capacity is kept so that a reused record does not
  // allocate again for every line.
  void reset();
};

// Decodes one line into `record`, which is reset first. The line is read in place.
[[nodiscard]] Status decodeV3TTSResponse(std::string_view line, V3TTSResponse& record);

// The usage as a log argument: %v prints &{12}, %+v prints &{TextWords:12}.
FormatArg usageArg(const Usage& usage);

}  // namespace kestrova::backend
