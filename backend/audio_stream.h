// Reading the body of a successful (200) synthesis answer: splits it into lines, decodes each
// line as a V3TTSResponse and appends the base64-decoded audio chunks, stopping at the end
// record, at a failure record, at undecodable audio or at a read failure. Writes the log lines
// of those events. Used by synthesis() and by the decoding benchmark; one thread per stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend/byte_source.h"
#include "common/result.h"

namespace kestrova::backend {

// Decoded audio as the pieces it arrived in: each record's audio is decoded once into a piece
// of its own size, so that gathering it never regrows a buffer and the reply can send the
// pieces as they are.
struct AudioPieces {
  std::vector<std::string> pieces;
  std::size_t size = 0;  // the bytes of all pieces

  bool empty() const { return size == 0; }
  std::vector<std::string_view> views() const;
  std::string joined() const;
};

// Adds the stream's audio to `audio`. After the end record the rest of the stream is read
// and discarded. On failure the audio gathered so far is of no use to the caller.
[[nodiscard]] Status readAudioStream(ByteSource& body, AudioPieces& audio);
// The same, appending the joined audio to one text.
[[nodiscard]] Status readAudioStream(ByteSource& body, std::string& audio);

}  // namespace kestrova::backend
