#include "backend/audio_stream.h"

#include "backend/base64.h"
#include "backend/line_reader.h"
#include "backend/v3_response.h"
#include "common/logger.h"

namespace kestrova::backend {

std::vector<std::string_view> AudioPieces::views() const {
  return {pieces.begin(), pieces.end()};
}

std::string AudioPieces::joined() const {
  std::string out;
  out.reserve(size);
  for (const auto& piece : pieces) out += piece;
  return out;
}

Status readAudioStream(ByteSource& body, std::string& audio) {
  AudioPieces pieces;
  Status status = readAudioStream(body, pieces);
  audio.reserve(audio.size() + pieces.size);
  for (const auto& piece : pieces.pieces) audio += piece;
  return status;
}

Status readAudioStream(ByteSource& body, AudioPieces& audio) {
  LineReader reader(body);
  V3TTSResponse record;  // reset for every line; reusing it keeps its string capacity
  std::string_view line;
  bool finished = false;
  // One line per pass; the stream itself is finite and its exchange has a deadline.
  for (;;) {
    Result<bool> more = reader.next(line);
    if (!more.ok()) {
      KLOG("read stream fail: %v", more.error());
      return with_kind(more.error(), ErrorKind::stream);
    }
    if (!more.value()) return {};
    if (finished || line.empty()) continue;  // after the end record lines are only split

    if (Status decoded = decodeV3TTSResponse(line, record); !decoded) {
      KLOG("unmarshal chunk fail: %v, line: %s", decoded.error(), line);
      continue;
    }
    if (record.Code == kCodeFinished) {
      if (record.Usage) KLOG("TTS synthesis completed, usage: %+v", usageArg(*record.Usage));
      finished = true;
      continue;
    }
    if (record.Code != kCodeOK) {
      KLOG("TTS service error: code=%d, message=%s", record.Code, record.Message);
      return make_error(format("TTS service error: %s", record.Message),
                        ErrorKind::upstream_failure);
    }
    if (!record.Data.empty()) {
      std::string& piece = audio.pieces.emplace_back();
      if (Status decodedAudio = base64DecodeAppend(record.Data, piece); !decodedAudio) {
        KLOG("base64 decode fail: %v", decodedAudio.error());
        return with_kind(decodedAudio.error(), ErrorKind::bad_data);
      }
      audio.size += piece.size();
    } else if (!record.Sentence.empty()) {
      KLOG("Received sentence info (sequence %d): %s", record.Sequence, record.Sentence);
    }
  }
}

}  // namespace kestrova::backend
