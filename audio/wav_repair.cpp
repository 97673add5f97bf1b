/*
 * Joins WAV pieces into one file by scanning the start of each record byte by byte. WavHeaderScan
 * walks the chunks up to the data chunk's head, and WavRepair decides from its verdict whether
 * bytes are kept, held or dropped. Scan and mode persist between calls, so a header may be split
 * over several of them. The order is startRecord and filter for each record, then finish, then
 * sizePatches with the final size, since finish may still add bytes.
 */
#include "audio/wav_repair.h"

#include <limits>

namespace kestrova::audio {
namespace {

std::uint32_t littleEndian32(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

SizePatch patch(std::size_t offset, std::uint64_t value) {
  SizePatch out{offset, {}};
  for (std::size_t i = 0; i < 4; ++i) out.bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

}  // namespace

WavHeaderScan::State WavHeaderScan::feed(char byte) {
  static constexpr std::string_view kMagic = "RIFF....WAVE";
  const std::size_t at = fed_++;
  const auto value = static_cast<unsigned char>(byte);
  if (at < 12) {
    if (at >= 4 && at < 8) {
      riffSize_ |= static_cast<std::uint32_t>(value) << (8 * (at - 4));
    } else if (byte != kMagic[at]) {
      return State::kRefused;
    }
    return State::kMore;
  }
  if (at < chunkAt_) return State::kMore;  // inside the body of a chunk before data
  chunkHead_[at - chunkAt_] = value;
  if (at - chunkAt_ < 7) return State::kMore;
  const std::uint32_t size = littleEndian32(chunkHead_.data() + 4);
  if (std::string_view(reinterpret_cast<const char*>(chunkHead_.data()), 4) == "data") {
    dataSize_ = size;
    return State::kComplete;
  }
  // A chunk's body is padded to an even length.
  const std::uint64_t next = std::uint64_t{chunkAt_} + 8 + size + (size & 1);
  // With a 16-byte fmt chunk at 12, next is 12 + 8 + 16 = 36, so the data head ends at 44. The sum
  // is 64-bit, so a huge chunk size is refused here rather than wrapping.
  if (next + 8 > kMaxWavHeader) return State::kRefused;
  chunkAt_ = static_cast<std::size_t>(next);
  return State::kMore;
}

void WavRepair::startRecord() {
  // A later header may continue from the record before; only a fresh one starts a new scan.
  if (mode_ == Mode::kSamples) {
    mode_ = Mode::kLater;
    scan_ = {};
  }
}

std::size_t WavRepair::filter(std::string_view bytes, std::string& kept) {
  std::size_t taken = 0;
  while (taken < bytes.size() && watching()) {
    const char byte = bytes[taken++];
    const WavHeaderScan::State state = scan_.feed(byte);
    if (mode_ == Mode::kFirst) {
      // Kept at once, even if the scan refuses later: audio that is no WAV thus comes out
      // unchanged.
      kept.push_back(byte);
      if (state == WavHeaderScan::State::kComplete) {
        first_ =
            FirstHeader{scan_.length(), scan_.dataSizeAt(), scan_.riffSize(), scan_.dataSize()};
        mode_ = Mode::kSamples;
      } else if (state == WavHeaderScan::State::kRefused) {
        mode_ = Mode::kForeign;
      }
      continue;
    }
    pending_.push_back(byte);
    if (state == WavHeaderScan::State::kComplete) {
      ++dropped_;
    } else if (state == WavHeaderScan::State::kRefused) {
      // No header after all: the bytes held so far are samples and go out together, in order.
      kept += pending_;
    } else {
      continue;
    }
    pending_.clear();
    mode_ = Mode::kSamples;
  }
  return taken;
}

void WavRepair::finish(std::string& kept) {
  if (mode_ != Mode::kLater) return;
  // A header cut off by the end of the stream carries no samples; bytes that never showed
  // the whole magic may be samples.
  if (scan_.magicSeen()) {
    ++dropped_;
  } else {
    kept += pending_;
  }
  pending_.clear();
  mode_ = Mode::kSamples;
}

// Two records of a 44-byte header and 1000 sample bytes each join to 2044 bytes: the RIFF size
// becomes 2036 and the data size 2000. A complete header has at least 20 bytes, so total - 8
// cannot wrap.
std::vector<SizePatch> WavRepair::sizePatches(std::uint64_t total) const {
  if (!first_ || total < first_->length) return {};
  const std::uint64_t dataBytes = total - first_->length;
  // A data size below dataBytes is accepted, as other chunks may follow the samples.
  const bool wellFormed =
      dropped_ == 0 && first_->riffSize == total - 8 && first_->dataSize <= dataBytes;
  if (wellFormed || total - 8 > std::numeric_limits<std::uint32_t>::max()) return {};
  return {patch(4, total - 8), patch(first_->dataSizeAt, dataBytes)};
}

std::string repairWav(const std::vector<std::string_view>& records) {
  std::string out;
  WavRepair repair;
  for (const std::string_view record : records) {
    repair.startRecord();
    const std::size_t taken = repair.filter(record, out);
    out.append(record.substr(taken));
  }
  repair.finish(out);
  // Each patch replaces four bytes with four, so the later offsets stay valid.
  for (const SizePatch& p : repair.sizePatches(out.size())) {
    out.replace(p.offset, p.bytes.size(), p.view());
  }
  return out;
}

}  // namespace kestrova::audio
