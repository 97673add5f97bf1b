// The vendor settings of one deployment: credentials, speaker, endpoint and per-exchange
// deadline. Read once at start-up and never changed afterwards, so any thread may read them
// without locking. The backend knows them as backend::ByteDanceTTSConfig (backend/tts_config.h).
#pragma once

#include <cstddef>
#include <string>

#include "common/duration.h"

namespace kestrova::config {

struct VendorSettings {
  std::string apiKey;      // sent as X-Api-Key
  std::string resourceId;  // sent as X-Api-Resource-Id
  std::string speaker;     // "speaker" of the request body
  std::string url;         // the https address of the vendor's unidirectional endpoint
  Duration timeout{};      // deadline of one exchange; zero or negative fails every call
  // The bound of one synthesis's joined audio (backend/audio_stream.h): no variable sets it;
  // tests of the backend set a small one.
  std::size_t maxAudioBytes = std::size_t{128} << 20;
};

}  // namespace kestrova::config
