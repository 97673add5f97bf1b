// Fuzz target for reading the vendor's stream: arbitrary bytes, delivered in pieces of sizes
// taken from the input itself, go through line splitting, record decoding and base64. The
// reader must end with audio or an error, never crash, and never return more audio than the
// stream could carry.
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
  PiecewiseSource(std::string_view data, std::uint8_t step) : data_(data), step_(step) {}

  kestrova::Result<std::size_t> read(char* destination, std::size_t capacity) override {
    if (data_.empty()) return std::size_t{0};
    // Piece sizes vary with the input so that lines are split across reads in many ways.
    std::size_t n = 1 + (step_ + calls_++ * 7) % 97;
    if (n > capacity) n = capacity;
    if (n > data_.size()) n = data_.size();
    data_.copy(destination, n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::uint8_t step_;
  std::size_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    kestrova::logger::set_sink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  PiecewiseSource source(bytes, data[0]);
  std::string audio;
  const kestrova::Status status = kestrova::backend::readAudioStream(source, audio);
  // Base64 turns four characters into at most three bytes.
  if (audio.size() > bytes.size()) std::abort();
  if (!status.ok() && status.error().message.empty()) std::abort();
  return 0;
}
