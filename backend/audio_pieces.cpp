#include "backend/audio_pieces.h"

#include <algorithm>

#include "backend/base64.h"

namespace kestrova::backend {

namespace {

// A block with less room than this is left as it is and the next one started: the decoders
// need base64DecodeRoom() of a group, and splitting a record into slivers gains nothing.
constexpr std::size_t kLeastRoom = 64;

}  // namespace

std::size_t AudioPieces::room() const {
  return blocks_.empty() ? 0 : blocks_.back().buffer.capacity() - blocks_.back().used;
}

char* AudioPieces::tail() const { return blocks_.back().buffer.data() + blocks_.back().used; }

void AudioPieces::truncate(std::size_t blocks, std::size_t lastUsed, std::size_t size) {
  blocks_.resize(blocks);
  if (!blocks_.empty()) blocks_.back().used = lastUsed;
  size_ = size;
}

Status AudioPieces::appendDecoded(std::string_view text) {
  if (pool_->bufferBytes() < kLeastRoom) return appendDecodedSlowly(text);
  const std::size_t blocksBefore = blocks_.size();
  const std::size_t usedBefore = blocks_.empty() ? 0 : blocks_.back().used;
  const std::size_t sizeBefore = size_;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (room() < kLeastRoom) blocks_.push_back({pool_->take(), 0});
    // What does not fit is cut after whole groups. The cut is sound only where those groups
    // are plain alphabet characters, which is when they decode to their full three bytes
    // each; anything else (a line break, padding, a bad byte) takes the slow path below.
    std::string_view part = rest;
    if (base64DecodeRoom(rest.size()) > room()) part = rest.substr(0, (room() - 32) / 3 * 4);
    Result<std::size_t> decoded = base64DecodeInto(part, tail());
    const bool whole = part.size() == rest.size();
    if (!decoded.ok() || (!whole && decoded.value() != part.size() / 4 * 3)) {
      truncate(blocksBefore, usedBefore, sizeBefore);
      return appendDecodedSlowly(text);
    }
    blocks_.back().used += decoded.value();
    size_ += decoded.value();
    rest.remove_prefix(part.size());
  }
  return {};
}

Status AudioPieces::appendDecodedSlowly(std::string_view text) {
  std::string plain;
  if (Status status = base64DecodeAppend(text, plain); !status) return status;
  append(plain);
  return {};
}

void AudioPieces::append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (room() == 0) blocks_.push_back({pool_->take(), 0});
    const std::size_t n = std::min(room(), bytes.size());
    bytes.copy(tail(), n);
    blocks_.back().used += n;
    size_ += n;
    bytes.remove_prefix(n);
  }
}

void AudioPieces::overwrite(std::size_t offset, std::string_view bytes) {
  for (auto& block : blocks_) {
    if (bytes.empty()) return;
    if (offset >= block.used) {
      offset -= block.used;
      continue;
    }
    const std::size_t n = std::min(block.used - offset, bytes.size());
    bytes.copy(block.buffer.data() + offset, n);
    bytes.remove_prefix(n);
    offset = 0;
  }
}

std::vector<std::string_view> AudioPieces::views() const {
  std::vector<std::string_view> out;
  out.reserve(blocks_.size());
  for (const auto& block : blocks_) {
    if (block.used > 0) out.emplace_back(block.buffer.data(), block.used);
  }
  return out;
}

std::string AudioPieces::joined() const {
  std::string out;
  out.reserve(size_);
  for (const auto& block : blocks_) out.append(block.buffer.data(), block.used);
  return out;
}

}  // namespace kestrova::backend
