#include "backend/audio_stream.h"

#include <algorithm>
#include <array>
#include <utility>

#include "audio/wav_repair.h"
#include "backend/base64.h"
#include "backend/line_reader.h"
#include "backend/v3_response.h"
#include "common/logger.h"

namespace kestrova::backend {

namespace {

// A block with less room than this is left as it is and the next one started: the decoders
// need base64DecodeRoom() of a group, and splitting a record into slivers gains nothing.
constexpr std::size_t kLeastRoom = 64;

// Base64 text decoded apart while the repair may be reading a header: 66 bytes, a canonical
// header and a little more, so that most records need one look.
constexpr std::size_t kHeadText = 88;

// A record whose text is no plain run of whole groups: decoded in one copy, so that an error
// names the offset in the whole text; the first `done` characters went through already.
Status appendWatchedSlowly(std::string_view text, std::size_t done, AudioPieces& audio,
                           audio::WavRepair& repair, std::string& kept) {
  std::string plain;
  if (Status status = base64DecodeAppend(text, plain); !status) return status;
  const std::string_view bytes = std::string_view(plain).substr(done / 4 * 3);
  kept.clear();
  const std::size_t taken = repair.filter(bytes, kept);
  audio.append(kept);
  audio.append(bytes.substr(taken));
  return {};
}

// Appends one record's audio through the repair. Only the bytes a header may occupy are
// decoded apart and looked at; the samples after them go straight into the blocks, so a
// dropped header costs no copy of the samples.
Status appendRecordAudio(std::string_view text, AudioPieces& audio, audio::WavRepair& repair,
                         std::string& kept) {
  repair.startRecord();
  std::string_view rest = text;
  while (repair.watching() && !rest.empty()) {
    std::array<char, base64DecodeRoom(kHeadText)> head;
    const std::string_view part = rest.substr(0, kHeadText);
    const Result<std::size_t> decoded = base64DecodeInto(part, head.data());
    // A cut is sound only after plain alphabet characters (see appendDecoded).
    if (!decoded.ok() || (part.size() < rest.size() && decoded.value() != kHeadText / 4 * 3)) {
      return appendWatchedSlowly(text, text.size() - rest.size(), audio, repair, kept);
    }
    const std::string_view bytes(head.data(), decoded.value());
    kept.clear();
    const std::size_t taken = repair.filter(bytes, kept);
    audio.append(kept);
    audio.append(bytes.substr(taken));
    rest.remove_prefix(part.size());
  }
  if (rest.empty()) return {};
  Status status = audio.appendDecoded(rest);
  if (!status) {
    // The offset must be that in the record's whole text, not in its rest.
    if (Result<std::string> whole = base64Decode(text); !whole.ok()) return whole.error();
  }
  return status;
}

// Makes the stream's audio, which began at `start`, one WAV: held bytes and size fields.
void finishRepair(audio::WavRepair& repair, std::size_t start, AudioPieces& audio,
                  std::string& kept) {
  kept.clear();
  repair.finish(kept);
  audio.append(kept);
  for (const audio::SizePatch& patch : repair.sizePatches(audio.size() - start)) {
    audio.overwrite(start + patch.offset, patch.view());
  }
}

// What one line of the stream holds, after the log lines it calls for: nothing to use (an
// empty line, a line after the end record, or one that is not a record), the end record, or a
// record to take the audio or sentence of. A failure record is an error.
enum class Line { skip, end, record };

Result<Line> readLine(Result<bool> more, std::string_view line, bool finished,
                      V3TTSResponse& record) {
  if (!more.ok()) {
    if (more.error().kind == ErrorKind::cancelled) return more.error();  // not the vendor's fault
    KLOG("read stream fail: %v", more.error());
    return with_kind(more.error(), ErrorKind::stream);
  }
  if (finished || line.empty()) return Line::skip;
  if (Status decoded = decodeV3TTSResponse(line, record); !decoded) {
    KLOG("unmarshal chunk fail: %v, line: %s", decoded.error(), line);
    return Line::skip;
  }
  if (record.Code == kCodeFinished) {
    if (record.Usage) KLOG("TTS synthesis completed, usage: %+v", usageArg(*record.Usage));
    return Line::end;
  }
  if (record.Code != kCodeOK) {
    KLOG("TTS service error: code=%d, message=%s", record.Code, record.Message);
    return make_error(format("TTS service error: %s", record.Message), ErrorKind::upstream_failure);
  }
  return Line::record;
}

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

Status readAudioStream(ByteSource& body, StreamPools& pools, std::string& audio,
                       std::size_t maxAudio) {
  AudioPieces pieces(pools.audioBlocks);
  Status status = readAudioStream(body, pools.lineBuffers, pieces, maxAudio);
  audio.reserve(audio.size() + pieces.size());
  for (const std::string_view piece : pieces.views()) audio += piece;
  return status;
}

Status readAudioStream(ByteSource& body, BufferPool& lineBuffers, AudioPieces& audio,
                       std::size_t maxAudio, MemoryBudget::Charge* charge) {
  LineReader reader(body, lineBuffers);
  V3TTSResponse record;  // reset for every line; reusing it keeps its string capacity
  std::string_view line;
  bool finished = false;
  audio::WavRepair repair;
  const std::size_t start = audio.size();
  std::string kept;  // bytes the repair passes on; a header at most
  std::size_t charged = 0;  // of the audio added here
  // One line per pass; the stream itself is finite and its exchange has a deadline.
  for (;;) {
    Result<bool> more = reader.next(line);
    if (more.ok() && !more.value()) {
      finishRepair(repair, start, audio, kept);
      return {};
    }
    // After the end record lines are only split.
    Result<Line> kind = readLine(std::move(more), line, finished, record);
    if (!kind.ok()) return kind.error();
    if (kind.value() == Line::skip) continue;
    if (kind.value() == Line::end) {
      finished = true;
      continue;
    }
    if (!record.Data.empty()) {
      if (Status decodedAudio = appendRecordAudio(record.Data, audio, repair, kept);
          !decodedAudio) {
        KLOG("base64 decode fail: %v", decodedAudio.error());
        return with_kind(decodedAudio.error(), ErrorKind::bad_data);
      }
      if (audio.size() > maxAudio) {
        KLOG("audio too large: more than %d bytes", maxAudio);
        return make_error(format("audio larger than %d bytes", maxAudio), ErrorKind::too_large);
      }
      const std::size_t grown = audio.size() - start;
      if (charge != nullptr && grown > charged) {
        if (!charge->grow(grown - charged)) {
          KLOG("audio over the reply budget: no room for more than %d bytes", charged);
          return make_error(format("no room in the reply budget past %d bytes of audio", charged),
                            ErrorKind::over_budget);
        }
        charged = grown;
      }
    } else if (!record.Sentence.empty()) {
      KLOG("Received sentence info (sequence %d): %s", record.Sequence, record.Sentence);
    }
  }
}

Status streamAudio(ByteSource& body, BufferPool& lineBuffers, AudioSink& sink, StreamedAudio& seen,
                   std::size_t maxAudio) {
  LineReader reader(body, lineBuffers);
  V3TTSResponse record;
  std::string_view line;
  bool finished = false;
  std::string decoded;  // one record's audio, handed on whole
  // One line per pass; the stream itself is finite and its exchange has a deadline.
  for (;;) {
    Result<bool> more = reader.next(line);
    if (more.ok() && !more.value()) return {};
    Result<Line> kind = readLine(std::move(more), line, finished, record);
    if (!kind.ok()) return kind.error();
    if (kind.value() == Line::skip) continue;
    if (kind.value() == Line::end) {
      seen.usage = record.Usage;
      finished = true;
      continue;
    }
    if (!record.Data.empty()) {
      if (decoded.capacity() == 0) decoded = sink.spare();
      decoded.clear();
      if (Status status = base64DecodeAppend(record.Data, decoded); !status) {
        KLOG("base64 decode fail: %v", status.error());
        return with_kind(status.error(), ErrorKind::bad_data);
      }
      if (seen.bytes + decoded.size() > maxAudio) {
        KLOG("audio too large: more than %d bytes", maxAudio);
        return make_error(format("audio larger than %d bytes", maxAudio), ErrorKind::too_large);
      }
      if (decoded.empty()) continue;
      seen.bytes += decoded.size();
      if (Status status = sink.deliver(std::exchange(decoded, {})); !status) return status;
    } else if (!record.Sentence.empty()) {
      KLOG("Received sentence info (sequence %d): %s", record.Sequence, record.Sentence);
    }
  }
}

}  // namespace kestrova::backend
