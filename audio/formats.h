// The reply formats a caller may ask for with "response_format" when the operator has turned
// them on: what each asks of the vendor, its Content-Type, and how the vendor's bytes become
// the body. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace kestrova::audio {

// The sample rate asked of the vendor, and so of every reply.
inline constexpr unsigned kSampleRate = 24000;

enum class Conversion {
  kNone,  // the vendor's bytes joined are the body
  kWav,   // the vendor's PCM behind one WAV header with exact sizes
  kFlac,  // the vendor's PCM encoded as FLAC
};

struct FormatChoice {
  std::string_view name;         // as OpenAI names it: "mp3", "opus", "pcm", "wav", "flac"
  std::string_view vendor;       // req_params.audio_params.format
  std::string_view contentType;  // of the reply
  Conversion conversion = Conversion::kNone;
};

// The choice for a requested format (compared exactly, as OpenAI does); an empty request is
// mp3, OpenAI's default. Nothing for a format the service cannot make (aac among them).
std::optional<FormatChoice> chooseFormat(std::string_view requested);

// "mp3, opus, pcm, wav, flac": for the refusal of any other.
inline constexpr std::string_view kSupportedFormats = "mp3, opus, pcm, wav, flac";

}  // namespace kestrova::audio
