/*
 * Reads a synthesis answer into gathered audio by running the record loop with a gathering sink
 * and a byte tally; the string variant gathers in pooled blocks first, then copies them out.
 */
#include "backend/audio_stream.h"

#include <string_view>

#include "backend/gathered_audio.h"
#include "backend/record_loop.h"

namespace kestrova::backend {

Status readAudioStream(ByteSource& body, BufferPool& lineBuffers, AudioPieces& audio,
                       std::size_t maxAudio, MemoryBudget::Charge* charge) {
  GatheredAudio sink(audio, charge);
  // Starts at the audio's present size, so maxAudio bounds old and new bytes together.
  AudioTally tally{audio.size(), maxAudio};
  SynthesisSummary summary;
  return readRecords(body, lineBuffers, sink, tally, summary);
}

Status readAudioStream(ByteSource& body, StreamPools& pools, std::string& audio,
                       std::size_t maxAudio) {
  AudioPieces pieces(pools.audioBlocks);
  Status status = readAudioStream(body, pools.lineBuffers, pieces, maxAudio);
  audio.reserve(audio.size() + pieces.size());
  for (const std::string_view piece : pieces.views()) audio += piece;
  return status;
}

}  // namespace kestrova::backend
