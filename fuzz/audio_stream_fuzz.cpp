// Fuzz target for reading the vendor's stream: arbitrary bytes, delivered in pieces whose sizes
// the input's first byte chooses, go through line splitting, record decoding and base64. The
// reader must end with audio or an error, never crash, never return more audio than the stream
// could carry, and end exactly as it does when the same bytes come in one piece: the pieces a
// transport happens to deliver must not change the result. With the first byte's high bit set
// the source fails part way, at a place the input chooses, after the same bytes either way.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/audio_stream.h"
#include "backend/byte_source.h"
#include "common/logger.h"

namespace {

class PiecewiseSource final : public kestrova::backend::ByteSource {
 public:
  // `largest` 0: everything in one read (as far as the capacity allows).
  PiecewiseSource(std::string_view data, std::size_t largest, std::uint32_t seed,
                  std::size_t fail_at)
      : data_(data), largest_(largest), random_(seed | 1), fail_at_(fail_at) {}

  kestrova::Result<std::size_t> read(char* destination, std::size_t capacity) override {
    if (offset_ == fail_at_) return kestrova::Error{"connection reset by peer"};
    if (offset_ == data_.size()) return std::size_t{0};
    std::size_t n = data_.size() - offset_;
    if (largest_ > 0) {
      random_ ^= random_ << 13;
      random_ ^= random_ >> 17;
      random_ ^= random_ << 5;
      n = std::min(n, 1 + random_ % largest_);
    }
    n = std::min({n, capacity, fail_at_ - offset_});
    data_.copy(destination, n, offset_);
    offset_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t largest_;
  std::uint32_t random_;
  std::size_t fail_at_;  // SIZE_MAX: never
  std::size_t offset_ = 0;
};

struct Outcome {
  bool ok;
  std::string message;
  std::string audio;
};

Outcome read_stream(PiecewiseSource source) {
  Outcome out;
  // Kept between inputs, as the service keeps its pools between syntheses.
  static kestrova::backend::StreamPools pools;
  const kestrova::Status status = kestrova::backend::readAudioStream(source, pools, out.audio);
  out.ok = status.ok();
  if (!out.ok) out.message = status.error().message;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    kestrova::logger::set_sink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr std::size_t kLargest[] = {1, 2, 7, 97, 4096, 70000, 3, 13};
  const std::uint8_t selector = data[0];
  const std::size_t fail_at =
      (selector & 0x80) ? (selector * 131u + size) % (bytes.size() + 1) : SIZE_MAX;
  const Outcome pieces =
      read_stream(PiecewiseSource(bytes, kLargest[selector & 7], selector * 2654435761u, fail_at));
  const Outcome whole = read_stream(PiecewiseSource(bytes, 0, 1, fail_at));
  // Base64 turns four characters into at most three bytes.
  if (pieces.audio.size() > bytes.size()) std::abort();
  if (!pieces.ok && pieces.message.empty()) std::abort();
  if (pieces.ok != whole.ok || pieces.message != whole.message) std::abort();
  if (pieces.ok && pieces.audio != whole.audio) std::abort();
  return 0;
}
