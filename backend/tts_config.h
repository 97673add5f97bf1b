// The backend settings of one deployment: credentials, voice, endpoint and per-exchange
// deadline. Filled once at start-up before any worker thread runs, read-only afterwards, so
// any thread may read it without locking.
#pragma once

#include <cstddef>
#include <string>

#include "common/duration.h"

namespace kestrova::backend {

struct ByteDanceTTSConfig {
  std::string ApiKey;      // sent as X-Api-Key
  std::string ResourceId;  // sent as X-Api-Resource-Id
  std::string Speaker;     // "speaker" of the request body
  std::string URL;         // the https address of the vendor's unidirectional endpoint
  Duration Timeout{};      // deadline of one exchange; zero or negative fails every call
  // The bound of one synthesis's joined audio (audio_stream.h); tests set a small one.
  std::size_t MaxAudioBytes = std::size_t{128} << 20;
};

}  // namespace kestrova::backend
