// The backend's names for the operator's voices, which config/ reads and owns
// (config/voices.h): existing callers keep writing backend::Voice and backend::findVoice.
#pragma once

#include "config/voices.h"

namespace kestrova::backend {

using Voice = config::Voice;
using config::findVoice;
using config::kMaxSpeakerBytes;
using config::kMaxVoiceNameBytes;
using config::kMaxVoices;
using config::parseVoices;

}  // namespace kestrova::backend
