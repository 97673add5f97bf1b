// Every format rule of a speech reply in one place, decided once per request from the request,
// the operator's settings and what the connection can carry: what the vendor is asked for,
// what the service makes of its bytes, the reply's Content-Type, and whether and how the reply
// streams.
#pragma once

#include <string_view>
#include <variant>

#include "audio/formats.h"
#include "server/http_types.h"
#include "speech/refusals.h"

namespace kestrova::speech {

struct FormatPlan {
  audio::FormatChoice format;  // what the caller gets; without the formats setting, the vendor's WAV
  std::string_view vendorFormat;  // req_params.audio_params.format
  bool streamed = false;          // written as it comes
  bool events = false;            // as server-sent events (else the audio itself)
  // Streamed WAV: the service writes a header of its own (the stream marker in both sizes)
  // before the vendor's PCM, since the vendor's own WAV would repeat its header per record.
  bool streamWavHeader = false;
  // Streamed FLAC: its header needs the whole audio, so it goes out in one piece at the end.
  bool gatherWhole = false;
};

// The plan for a request's "response_format" and "stream_format", or the refusal of either.
// Events go to any caller that asks for them (to an HTTP/1.0 one in a body that ends with
// the connection, which `w` is told here); chunked audio, with the operator's setting, only
// to callers that can read chunks.
std::variant<FormatPlan, Refused> planFormat(std::string_view responseFormat,
                                             std::string_view streamFormat, bool responseFormats,
                                             bool streamAudio, server::ResponseWriter& w);

}  // namespace kestrova::speech
