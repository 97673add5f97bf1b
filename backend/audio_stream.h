// Reading the body of a successful (200) synthesis answer: splits it into lines, decodes each
// line as a V3TTSResponse and appends the base64-decoded audio chunks, joined into one WAV,
// stopping at the end record, at a failure record, at undecodable audio or at a read failure.
// Writes the log lines of those events. Used by synthesis() and by the decoding benchmark; one
// thread per stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/buffer_pool.h"
#include "backend/byte_source.h"
#include "backend/line_reader.h"
#include "backend/v3_response.h"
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

// Decoded audio in blocks of a BufferPool, filled one after the other: gathering it never
// regrows or copies a buffer, its pages are reused from earlier syntheses, and the reply sends
// the blocks as they are. Move-only; the blocks go back to their pool with it.
class AudioPieces {
 public:
  explicit AudioPieces(BufferPool& pool) : pool_(&pool) {}
  // Audio without a pool, which holds nothing and takes no bytes: the released or
  // not-yet-filled audio of a result.
  AudioPieces() = default;

  // Appends the base64-decoded `text` (see base64DecodeAppend), straight into the blocks;
  // on failure the audio keeps its previous contents and the error is base64Decode's.
  [[nodiscard]] Status appendDecoded(std::string_view text);
  void append(std::string_view bytes);
  // Writes `bytes` over the audio from `offset` on, as far as the audio reaches.
  void overwrite(std::size_t offset, std::string_view bytes);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The filled part of each block, in order.
  std::vector<std::string_view> views() const;
  std::string joined() const;

 private:
  struct Block {
    PooledBuffer buffer;
    std::size_t used = 0;
  };
  std::size_t room() const;  // free bytes in the last block
  char* tail() const;        // the first of them
  void truncate(std::size_t blocks, std::size_t lastUsed, std::size_t size);
  // Through one decoded copy: for text that cannot be cut between blocks, and for failures,
  // whose error then names the offset in the whole text.
  Status appendDecodedSlowly(std::string_view text);

  BufferPool* pool_ = nullptr;
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

// The most joined audio one synthesis may gather: 5,000 characters of input are about 20
// minutes of 24 kHz 16-bit speech, some 58 MB, so only a vendor gone wrong sends more.
inline constexpr std::size_t kMaxAudioBytes = std::size_t{128} << 20;

// Adds the stream's audio to `audio`, its WAV pieces joined into one WAV (audio/wav_repair.h):
// a header at the start of a later record is left out and, once the stream has ended, the
// first header's sizes are set to the real byte counts. After the end record the rest of the
// stream is read and discarded. Once `audio` holds more than `maxAudio` bytes the call fails
// (kind too_large) without reading further; it may hold up to one record's audio past the
// bound. With a `charge`, the audio is charged to it record by record, and a record it has no
// room for fails the call (kind over_budget): memory that waits for a client is bounded while
// it grows, not only once it is whole. On failure the audio gathered so far is of no use to
// the caller. The lines are split in a buffer of `lineBuffers`.
[[nodiscard]] Status readAudioStream(ByteSource& body, BufferPool& lineBuffers,
                                     AudioPieces& audio, std::size_t maxAudio = kMaxAudioBytes,
                                     MemoryBudget::Charge* charge = nullptr);
// The same, appending the joined audio to one text.
[[nodiscard]] Status readAudioStream(ByteSource& body, StreamPools& pools, std::string& audio,
                                     std::size_t maxAudio = kMaxAudioBytes);

// Where a streamed synthesis hands each record's audio as soon as it is decoded. Called on the
// thread that reads the stream.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // One record's decoded audio, never empty, given to the sink to keep (so that it need not
  // be copied). An error ends the stream with that error (a reader that has gone gives the
  // kind cancelled).
  [[nodiscard]] virtual Status deliver(std::string audio) = 0;
  // A text to decode the next record into: one the sink has done with, whose pages are then
  // reused instead of faulted in afresh for every record. This default has none.
  virtual std::string spare() { return {}; }
};

// What a streamed read saw besides the audio.
struct StreamedAudio {
  std::size_t bytes = 0;        // handed to the sink
  std::optional<Usage> usage;   // the end record's, when it carried one
};

// Reads the stream as readAudioStream does, but hands each record's audio to `sink` as the
// vendor sent it instead of gathering it: only a piece in flight is held. No WAV repair is
// done, since a streamed synthesis asks for a format without headers. Past `maxAudio` bytes
// in all the call fails (kind too_large). The lines are split in a buffer of `lineBuffers`.
[[nodiscard]] Status streamAudio(ByteSource& body, BufferPool& lineBuffers, AudioSink& sink,
                                 StreamedAudio& seen, std::size_t maxAudio = kMaxAudioBytes);

}  // namespace kestrova::backend
