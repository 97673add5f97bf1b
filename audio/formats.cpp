#include "audio/formats.h"

#include <array>

namespace kestrova::audio {

namespace {

// Ogg Opus goes out as audio/ogg: that is the type of the Ogg container (RFC 7845), which
// browsers and players sniff by; audio/opus (RFC 7587) names bare RTP Opus frames.
constexpr std::array<FormatChoice, 5> kFormats = {{
    {"mp3", "mp3", "audio/mpeg", Conversion::kNone},
    {"opus", "ogg_opus", "audio/ogg", Conversion::kNone},
    {"pcm", "pcm", "audio/pcm", Conversion::kNone},
    {"wav", "pcm", "audio/wav", Conversion::kWav},
    {"flac", "pcm", "audio/flac", Conversion::kFlac},
}};

}  // namespace

std::optional<FormatChoice> chooseFormat(std::string_view requested) {
  if (requested.empty()) return kFormats[0];
  for (const FormatChoice& choice : kFormats) {
    if (choice.name == requested) return choice;
  }
  return std::nullopt;
}

}  // namespace kestrova::audio
