// A pull-style stream of bytes, such as the body of an HTTP response. One reader at a time;
// the implementation says from which threads it may be used.
#pragma once

#include <cstddef>

#include "common/result.h"

namespace kestrova::backend {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Copies at least one byte (at most `capacity`, which must be positive) into `destination`
  // and returns the count; returns 0 once the stream has ended normally, or the error that
  // broke it. Blocks until one of these is known.
  virtual Result<std::size_t> read(char* destination, std::size_t capacity) = 0;
};

}  // namespace kestrova::backend
