// Decoding one record's audio into the storage its sink chose, and holding the synthesis to
// its bound on audio.
#include <array>

#include "audio/wav_repair.h"
#include "backend/audio_pieces.h"
#include "backend/base64.h"
#include "backend/synthesis_sink.h"
#include "common/logger.h"

namespace kestrova::backend {

namespace {

// Base64 text decoded apart while the repair may be reading a header: 66 bytes, a canonical
// header and a little more, so that most records need one look.
constexpr std::size_t kHeadText = 88;

// Passes `bytes`, which start a record, through the repair while it watches for a header, and
// appends the rest as samples.
void appendRepaired(std::string_view bytes, AudioPieces& audio, audio::WavRepair& repair) {
  std::string kept;  // bytes the repair passes on; a header at most
  const std::size_t taken = repair.filter(bytes, kept);
  audio.append(kept);
  audio.append(bytes.substr(taken));
}

// A record whose text is no plain run of whole groups: decoded in one copy, so that an error
// names the offset in the whole text; the first `done` characters went through already.
Status appendWatchedSlowly(std::string_view text, std::size_t done, AudioPieces& audio,
                           audio::WavRepair& repair) {
  std::string plain;
  if (Status status = base64DecodeAppend(text, plain); !status) return status;
  appendRepaired(std::string_view(plain).substr(done / 4 * 3), audio, repair);
  return {};
}

// Appends one record's audio through the repair. Only the bytes a header may occupy are
// decoded apart and looked at; the samples after them go straight into the blocks, so a
// dropped header costs no copy of the samples.
Status appendRecordAudio(std::string_view text, AudioPieces& audio, audio::WavRepair& repair) {
  std::string_view rest = text;
  while (repair.watching() && !rest.empty()) {
    std::array<char, base64DecodeRoom(kHeadText)> head;
    const std::string_view part = rest.substr(0, kHeadText);
    const Result<std::size_t> decoded = base64DecodeInto(part, head.data());
    // A cut is sound only after plain alphabet characters (see appendDecoded).
    if (!decoded.ok() || (part.size() < rest.size() && decoded.value() != kHeadText / 4 * 3)) {
      return appendWatchedSlowly(text, text.size() - rest.size(), audio, repair);
    }
    appendRepaired(std::string_view(head.data(), decoded.value()), audio, repair);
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

Status decodeFailed(const Error& error) {
  KLOG("base64 decode fail: %v", error);
  return with_kind(error, ErrorKind::bad_data);
}

}  // namespace

Status AudioPiece::count(std::size_t added) {
  if (tally_->bytes + added > tally_->most) {
    KLOG("audio too large: more than %d bytes", tally_->most);
    return make_error(format("audio larger than %d bytes", tally_->most), ErrorKind::too_large);
  }
  tally_->bytes += added;
  return {};
}

Status AudioPiece::appendTo(std::string& out) {
  const std::size_t before = out.size();
  if (!base64_) {
    out.append(text_);
  } else if (Status decoded = base64DecodeAppend(text_, out); !decoded) {
    return decodeFailed(decoded.error());
  }
  return count(out.size() - before);
}

Status AudioPiece::appendTo(AudioPieces& audio, audio::WavRepair& repair) {
  const std::size_t before = audio.size();
  repair.startRecord();
  if (!base64_) {
    std::string_view rest = text_;
    while (repair.watching() && !rest.empty()) {
      const std::string_view part = rest.substr(0, kHeadText / 4 * 3);
      appendRepaired(part, audio, repair);
      rest.remove_prefix(part.size());
    }
    audio.append(rest);
  } else if (Status decoded = appendRecordAudio(text_, audio, repair); !decoded) {
    return decodeFailed(decoded.error());
  }
  return count(audio.size() - before);
}

}  // namespace kestrova::backend
