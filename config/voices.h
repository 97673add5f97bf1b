// The operator's allow-list of voices: OpenAI voice names, each mapped to one vendor speaker.
// Parsed once at start-up from KESTROVA_VOICES; pure and read-only afterwards, so any thread may
// look a name up without locking.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrova::config {

struct Voice {
  std::string name;     // as configured; looked up case-insensitively
  std::string speaker;  // the vendor's req_params.speaker

  bool operator==(const Voice&) const = default;
};

inline constexpr std::size_t kMaxVoices = 64;
inline constexpr std::size_t kMaxVoiceNameBytes = 64;
inline constexpr std::size_t kMaxSpeakerBytes = 128;

// `name=speaker` entries separated by commas, white space around names and speakers ignored.
// Names are letters, digits, '.', '_' and '-'; speakers the same plus ':'. An entry without
// '=', an empty or over-long name or speaker, another character, a name given twice (in any
// case) or more than kMaxVoices entries make the whole setting an error naming the entry.
Result<std::vector<Voice>> parseVoices(std::string_view setting);

// The voice of that name, compared case-insensitively, or null when there is none.
const Voice* findVoice(const std::vector<Voice>& voices, std::string_view name);

}  // namespace kestrova::config
