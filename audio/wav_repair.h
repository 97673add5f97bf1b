// Joining the vendor's WAV pieces into one WAV file. Asked for "wav", the vendor's stream may
// carry a RIFF/WAVE header at the start of every record, each sized for its own record, or
// stream-marker sizes (0xFFFFFFFF); joined byte for byte that is no file a strict decoder reads
// to the end. WavRepair is fed each record's decoded bytes as they arrive: it keeps the
// stream's first header, holds back and drops a header at the start of any later record, and
// at the end names the size fields to rewrite so that they state the real byte counts.
// Audio that does not begin with a RIFF/WAVE header, and a WAV that is already well formed,
// come out as they went in. Pure code on bytes; one object per stream, one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::audio {

// Bytes of a header, up to and including the data chunk's own 8 bytes, beyond which a header
// is taken for something else: headers are tens of bytes, a large LIST chunk a few KiB.
inline constexpr std::size_t kMaxWavHeader = 64 * 1024;

// Reads a RIFF/WAVE header one byte at a time: "RIFF", size, "WAVE", then chunks (fmt, LIST,
// fact, ...) by their sizes until the 8-byte head of the data chunk.
class WavHeaderScan {
 public:
  enum class State { kMore, kComplete, kRefused };

  State feed(char byte);
  std::size_t length() const { return fed_; }
  // The magic "RIFF" .... "WAVE" has arrived whole.
  bool magicSeen() const { return fed_ >= 12; }
  std::uint32_t riffSize() const { return riffSize_; }
  std::uint32_t dataSize() const { return dataSize_; }
  std::size_t dataSizeAt() const { return chunkAt_ + 4; }  // once complete

 private:
  std::size_t fed_ = 0;
  std::size_t chunkAt_ = 12;  // where the chunk head being read (or next) begins
  std::array<unsigned char, 8> chunkHead_{};
  std::uint32_t riffSize_ = 0;
  std::uint32_t dataSize_ = 0;
};

// A little-endian size field to write at `offset` of the joined audio.
struct SizePatch {
  std::size_t offset = 0;
  std::array<char, 4> bytes{};
  std::string_view view() const { return {bytes.data(), bytes.size()}; }
};

class WavRepair {
 public:
  // Before the first byte of every record.
  void startRecord();
  // While true the record's next bytes may belong to a header and go through filter(); once
  // false, the rest of the record is samples that the caller keeps as they are.
  bool watching() const { return mode_ == Mode::kFirst || mode_ == Mode::kLater; }
  // Takes bytes from the front of `bytes` while watching(): appends the ones the audio keeps
  // to `kept` (the first header, and held bytes that turned out to be samples) and returns how
  // many it took. Never holds more than kMaxWavHeader bytes.
  std::size_t filter(std::string_view bytes, std::string& kept);
  // At the end of the stream: appends to `kept` held bytes that were no header after all.
  void finish(std::string& kept);
  // The size fields to rewrite once the joined audio is `total` bytes: none when the audio
  // does not begin with a whole RIFF/WAVE header, when it is already well formed (its RIFF
  // size matches and no header was dropped), or when the sizes do not fit 32 bits.
  std::vector<SizePatch> sizePatches(std::uint64_t total) const;

  std::size_t headersDropped() const { return dropped_; }

 private:
  enum class Mode {
    kFirst,    // reading the stream's first header; its bytes are kept
    kSamples,  // after it
    kLater,    // reading what may be a later header; its bytes are held in pending_
    kForeign,  // the audio is no WAV this code knows: left alone
  };
  struct FirstHeader {
    std::size_t length;
    std::size_t dataSizeAt;
    std::uint32_t riffSize;
    std::uint32_t dataSize;
  };

  Mode mode_ = Mode::kFirst;
  WavHeaderScan scan_;
  std::string pending_;
  std::optional<FirstHeader> first_;
  std::size_t dropped_ = 0;
};

// The same on whole records in memory: `records` are the decoded bytes of each record in
// order; the result is the one repaired audio.
std::string repairWav(const std::vector<std::string_view>& records);

}  // namespace kestrova::audio
