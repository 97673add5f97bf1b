/*
 * Decodes the body through a table of bindings, then settles the fields that may come as more than
 * one JSON type. A voice object takes a second decode, of its own raw text; a wrong type in
 * caption_format or instructions is left for the caller to judge.
 */
#include "speech/openai_request.h"

#include <array>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/utf8.h"

namespace kestrova::speech {

Result<OpenAITTSRequest> decodeOpenAITTSRequest(std::string_view body) {
  OpenAITTSRequest request;
  std::string_view voiceType;
  std::string_view voiceRaw;
  std::string_view instructionsRaw;
  std::string_view captionFormatRaw;
  const std::array<json::Binding, 8> fields{{
      {"model", &request.model},
      {"input", &request.input},
      {"voice", json::AnyValue{&voiceType, &request.voice, &voiceRaw}},
      {"response_format", &request.responseFormat},
      {"stream_format", &request.streamFormat},
      // Judged by the captioned route alone, so that the speech route reads bodies as before.
      {"caption_format",
       json::AnyValue{&request.captionFormatType, &request.captionFormat, &captionFormatRaw}},
      {"speed", &request.speed},
      {"instructions",
       json::AnyValue{&request.instructionsType, &request.instructions, &instructionsRaw}},
  }};
  if (auto status = json::decode(body, fields); !status) return status.error();
  // Named as the caller wrote it when its refusal comes.
  if (!request.captionFormatType.empty() && request.captionFormatType != "string") {
    request.captionFormat = std::string(captionFormatRaw);
  }
  // The object's id lands in the same request.voice as a plain string would, so later code reads
  // one field for both shapes.
  if (voiceType == "object") {
    request.voiceObject = true;
    std::string_view idType;
    std::string_view idRaw;
    const std::array<json::Binding, 1> voiceFields{{
        {"id", json::AnyValue{&idType, &request.voice, &idRaw}},
    }};
    if (auto status = json::decode(voiceRaw, voiceFields); !status) return status.error();
    // This also catches an object with no id at all.
    if (idType != "string") return make_error("voice object without a string \"id\"");
  } else if (!voiceType.empty() && voiceType != "string") {
    // An absent voice passes and leaves request.voice empty; a number or an array ends here.
    return make_error(std::string("cannot decode ") + std::string(voiceType) +
                      " into field \"voice\" of type string");
  }
  return request;
}

std::size_t countCharacters(std::string_view text) {
  return utf8::count_characters(text);
}

// The test for zero comes first, so 0 becomes 1.0 and not 0.25; after it 0.1 is raised to 0.25 and
// 9 lowered to 4.0.
double normalizeSpeed(double speed) {
  if (speed <= 0) speed = 1.0;
  if (speed < 0.25) speed = 0.25;
  if (speed > 4.0) speed = 4.0;
  return speed;
}

}  // namespace kestrova::speech
