// Reading the body of a successful (200) synthesis answer into one WAV: the record loop
// (record_loop.h) with the sink that gathers (gathered_audio.h), and the pools both read with.
// Used by synthesis(), the decoding benchmark and the fuzz target; one thread per stream.
#pragma once

#include <cstddef>
#include <string>

#include "backend/audio_pieces.h"
#include "backend/buffer_pool.h"
#include "backend/byte_source.h"
#include "backend/line_reader.h"
#include "common/memory_budget.h"
#include "common/result.h"

namespace kestrova::backend {

// The pools an answer is read with; the service owns one set, which outlives every audio
// and reader taken from it.
struct StreamPools {
  // Blocks for decoded audio: 256 KiB each, 64 kept (16 MiB), enough for a few syntheses of
  // several megabytes at once to reuse each other's pages.
  BufferPool audioBlocks{256 * 1024, 64};
  // The line readers' buffers (line_reader.h).
  BufferPool lineBuffers{kLineBufferSize, 4};
};

// The most audio one synthesis may hand on: 5,000 characters of input are about 20 minutes
// of 24 kHz 16-bit speech, some 58 MB, so only a vendor gone wrong sends more.
inline constexpr std::size_t kMaxAudioBytes = std::size_t{128} << 20;

// Adds the stream's audio to `audio`, its WAV pieces joined into one WAV (see GatheredAudio).
// Once the audio passes `maxAudio` bytes the call fails (kind too_large) without reading
// further; it may hold up to one record's audio past the bound. With a `charge`, a record it
// has no room for fails the call (kind over_budget). On failure the audio gathered so far is
// of no use to the caller. The lines are split in a buffer of `lineBuffers`.
[[nodiscard]] Status readAudioStream(ByteSource& body, BufferPool& lineBuffers, AudioPieces& audio,
                                     std::size_t maxAudio = kMaxAudioBytes,
                                     MemoryBudget::Charge* charge = nullptr);
// The same, appending the joined audio to one text.
[[nodiscard]] Status readAudioStream(ByteSource& body, StreamPools& pools, std::string& audio,
                                     std::size_t maxAudio = kMaxAudioBytes);

}  // namespace kestrova::backend
