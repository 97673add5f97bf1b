#include "backend/line_reader.h"

#include <cstring>

#include "common/text_format.h"

namespace kestrova::backend {

LineReader::LineReader(ByteSource& source, BufferPool& pool)
    : source_(source), buffer_(pool.take()) {}

Result<bool> LineReader::next(std::string_view& line) {
  if (!failure_.ok()) return failure_.error();
  char* const base = buffer_.data();
  // Each pass either hands out a line, ends, or reads more into the buffer; since every read
  // adds at least one byte and the buffer is bounded, a too-long line ends the loop too.
  for (;;) {
    const std::size_t from = begin_ + scanned_;
    if (from < end_) {
      const void* lf = std::memchr(base + from, '\n', end_ - from);
      if (lf != nullptr) {
        const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
        std::size_t length = at - begin_;
        if (length > 0 && base[at - 1] == '\r') --length;
        line = std::string_view(base + begin_, length);
        begin_ = at + 1;
        scanned_ = 0;
        return true;
      }
      scanned_ = end_ - begin_;
    }
    if (at_end_) {
      if (begin_ == end_) return false;
      std::size_t length = end_ - begin_;
      if (base[end_ - 1] == '\r') --length;
      line = std::string_view(base + begin_, length);
      begin_ = end_;
      scanned_ = 0;
      return true;
    }
    if (begin_ == end_) {
      begin_ = end_ = 0;  // nothing pending: start over at the front for free
    } else if (end_ == kLineBufferSize) {
      if (begin_ == 0) {
        failure_ = Error{format("line too long: no line feed within %d bytes", kLineBufferSize)};
        return failure_.error();
      }
      std::memmove(base, base + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    Result<std::size_t> got = source_.read(base + end_, kLineBufferSize - end_);
    if (!got.ok()) {
      failure_ = got.error();
      return failure_.error();
    }
    if (got.value() == 0) {
      at_end_ = true;
    } else {
      end_ += got.value();
    }
  }
}

}  // namespace kestrova::backend
