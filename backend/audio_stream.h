// Reading the body of a successful (200) synthesis answer: splits it into lines, decodes each
// line as a V3TTSResponse and appends the base64-decoded audio chunks, stopping at the end
// record, at a failure record, at undecodable audio or at a read failure. Writes the log lines
// of those events. Used by synthesis() and by the decoding benchmark; one thread per stream.
#pragma once

#include <string>

#include "backend/byte_source.h"
#include "common/result.h"

namespace kestrova::backend {

// Appends the stream's audio to `audio`. After the end record the rest of the stream is read
// and discarded. On failure the audio gathered so far is of no use to the caller.
[[nodiscard]] Status readAudioStream(ByteSource& body, std::string& audio);

}  // namespace kestrova::backend
