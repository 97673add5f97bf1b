// Splits a byte stream into lines at each line feed, working in one buffer of kLineBufferSize
// bytes taken from a pool when the reader is made. One carriage return at the end of
// a line is removed; the last line needs no line feed. A line together with its line feed may
// take the whole buffer; a longer one stops the reader with a "line too long" error, as does a
// final unterminated line that fills the buffer. Lines are views into the buffer, valid until
// the next call. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "backend/buffer_pool.h"
#include "backend/byte_source.h"
#include "common/result.h"

namespace kestrova::backend {

inline constexpr std::size_t kLineBufferSize = 1'048'576;

class LineReader {
 public:
  // `pool` gives buffers of kLineBufferSize bytes and outlives the reader.
  LineReader(ByteSource& source, BufferPool& pool);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // True with the next line in `line`, false at the normal end of the stream, or the error of
  // the source or of a too-long line. After false or an error, every later call repeats it.
  Result<bool> next(std::string_view& line);

 private:
  ByteSource& source_;
  PooledBuffer buffer_;
  std::size_t begin_ = 0;    // first byte of the current line
  std::size_t scanned_ = 0;  // bytes from begin_ already searched for a line feed
  std::size_t end_ = 0;      // one past the last byte read
  bool at_end_ = false;
  Status failure_;
};

}  // namespace kestrova::backend
