// The body of a speech request in the shape of OpenAI's speech endpoint. Pure; safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrova::speech {

struct OpenAITTSRequest {
  std::string model;           // "model": accepted, never used
  std::string input;           // "input": the text to speak
  std::string voice;           // "voice": a name of KESTROVA_VOICES, else unused
  bool voiceObject = false;    // "voice" came as OpenAI's voice object: `voice` is its "id"
  std::string responseFormat;  // "response_format": used with KESTROVA_RESPONSE_FORMATS
  std::string streamFormat;    // "stream_format": "sse" for server-sent events, "audio" or empty
  // "caption_format": the captioned route's "vtt", "srt" or empty; a value of another type is
  // kept as its JSON text, and its type's name.
  std::string captionFormat;
  std::string_view captionFormatType;
  double speed = 0;            // "speed": 1.0 is normal, 0 when absent
  // "instructions": how to speak, used with KESTROVA_INSTRUCTIONS; a value of another type is
  // kept only as its JSON type's name, empty when absent or null.
  std::string instructions;
  std::string_view instructionsType;
};

// OpenAI's limit on "instructions", in characters (code points).
inline constexpr std::size_t kMaxInstructionsCharacters = 4096;

// Decodes one JSON value into a fresh record. A voice that is neither a string nor an object
// with a string "id" (other members ignored) makes the body malformed, as does any value of
// the wrong type but that of "instructions", which the caller judges.
Result<OpenAITTSRequest> decodeOpenAITTSRequest(std::string_view body);

// The number of characters (code points) of a UTF-8 text; each byte that is not part of a
// valid sequence counts as one.
std::size_t countCharacters(std::string_view text);

// Brings a requested speed into 0.25..4.0; absent, zero and negative speeds become 1.0.
double normalizeSpeed(double speed);

}  // namespace kestrova::speech
