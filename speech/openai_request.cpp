#include "speech/openai_request.h"

#include <array>

#include "common/json_reader.h"

namespace kestrova::speech {

Result<OpenAITTSRequest> decodeOpenAITTSRequest(std::string_view body) {
  OpenAITTSRequest request;
  const std::array<json::Binding, 5> fields{{
      {"model", &request.Model},
      {"input", &request.Input},
      {"voice", &request.Voice},
      {"response_format", &request.ResponseFormat},
      {"speed", &request.Speed},
  }};
  if (auto status = json::decode(body, fields); !status) return status.error();
  return request;
}

std::size_t countCharacters(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto continuation = [&](std::size_t k) {
    return k < text.size() && (byte(k) & 0xC0) == 0x80;
  };
  while (i < text.size()) {
    const unsigned char b = byte(i);
    std::size_t length = 1;
    if (b >= 0xC2 && b <= 0xDF) {
      if (continuation(i + 1)) length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      // Overlong forms and UTF-16 surrogates are not valid sequences.
      const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
      if (i + 1 < text.size() && byte(i + 1) >= lo && byte(i + 1) <= hi && continuation(i + 2)) {
        length = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4) {
      const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
      if (i + 1 < text.size() && byte(i + 1) >= lo && byte(i + 1) <= hi && continuation(i + 2) &&
          continuation(i + 3)) {
        length = 4;
      }
    }
    i += length;
    ++count;
  }
  return count;
}

double normalizeSpeed(double speed) {
  if (speed <= 0) speed = 1.0;
  if (speed < 0.25) speed = 0.25;
  if (speed > 4.0) speed = 4.0;
  return speed;
}

}  // namespace kestrova::speech
