#include "speech/openai_request.h"

#include <array>

#include "common/json_reader.h"
#include "common/utf8.h"

namespace kestrova::speech {

Result<OpenAITTSRequest> decodeOpenAITTSRequest(std::string_view body) {
  OpenAITTSRequest request;
  const std::array<json::Binding, 6> fields{{
      {"model", &request.model},
      {"input", &request.input},
      {"voice", &request.voice},
      {"response_format", &request.responseFormat},
      {"stream_format", &request.streamFormat},
      {"speed", &request.speed},
  }};
  if (auto status = json::decode(body, fields); !status) return status.error();
  return request;
}

std::size_t countCharacters(std::string_view text) {
  return utf8::count_characters(text);
}

double normalizeSpeed(double speed) {
  if (speed <= 0) speed = 1.0;
  if (speed < 0.25) speed = 0.25;
  if (speed > 4.0) speed = 4.0;
  return speed;
}

}  // namespace kestrova::speech
