// A synthesis's audio gathered whole, turned into what the reply sends: the vendor's audio as
// it is, a WAV of its PCM (a header of the service's, then the samples), or a FLAC file. The one
// place the whole-audio encoders are used, by the whole reply and by a streamed FLAC. On the
// worker, since encoding costs time in proportion to the audio.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/formats.h"
#include "backend/audio_pieces.h"
#include "common/result.h"

namespace kestrova::speech {

// What the reply sends: `head`, then `body` when the service made one, then the first
// `audioBytes` of `audio`.
struct WholeAudio {
  backend::AudioPieces audio;
  std::string head;
  std::optional<std::string> body;
  std::size_t audioBytes = 0;

  // The pieces in order, viewing this value.
  std::vector<std::string_view> pieces() const;
};

// Encodes `audio` for `conversion`; a made file's samples go back to their pool at once. A
// failure is logged here.
Result<WholeAudio> encodeWhole(backend::AudioPieces audio, audio::Conversion conversion);

}  // namespace kestrova::speech
