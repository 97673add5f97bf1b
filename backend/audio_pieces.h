// The audio a whole reply gathers and sends as it is. One thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend/buffer_pool.h"
#include "common/result.h"

namespace kestrova::backend {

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

}  // namespace kestrova::backend
