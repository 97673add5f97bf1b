// An in-memory ByteSource for the backend's unit tests: hands out a fixed text in pieces of a
// chosen size, then either ends or fails with a given error. Single-threaded.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "backend/byte_source.h"

namespace kestrova::backend::testing {

class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string text, std::size_t piece, std::optional<std::string> failure = {})
      : text_(std::move(text)), piece_(piece), failure_(std::move(failure)) {}

  Result<std::size_t> read(char* destination, std::size_t capacity) override {
    ++reads_;
    if (capacity == 0) return Error{"zero capacity"};
    if (position_ == text_.size()) {
      if (failure_) return Error{*failure_};
      return std::size_t{0};
    }
    const std::size_t n = std::min({capacity, piece_, text_.size() - position_});
    std::memcpy(destination, text_.data() + position_, n);
    position_ += n;
    return n;
  }

  std::size_t consumed() const { return position_; }
  int reads() const { return reads_; }

 private:
  std::string text_;
  std::size_t piece_;
  std::optional<std::string> failure_;
  std::size_t position_ = 0;
  int reads_ = 0;
};

}  // namespace kestrova::backend::testing
