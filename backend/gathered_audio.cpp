/*
 * Appends each piece to the caller's blocks and charges the growth; onEnd() comes last, as it
 * releases held bytes before patching the sizes.
 */
#include "backend/gathered_audio.h"

#include <string>

#include "common/logger.h"

namespace kestrova::backend {

Status GatheredAudio::onAudio(AudioPiece& piece) {
  if (Status taken = piece.appendTo(audio_, repair_); !taken) return taken;
  const std::size_t grown = audio_.size() - start_;
  // Only growth is charged: with 100 bytes charged and 150 gathered, 50 are asked for.
  if (charge_ != nullptr && grown > charged_) {
    if (!charge_->grow(grown - charged_)) {
      KLOG("audio over the reply budget: no room for more than %d bytes", charged_);
      return make_error(format("no room in the reply budget past %d bytes of audio", charged_),
                        ErrorKind::over_budget);
    }
    charged_ = grown;
  }
  return {};
}

Status GatheredAudio::onEnd(const std::optional<Usage>&) {
  // Held bytes that were no header after all, then the sizes the joined file states.
  std::string kept;
  repair_.finish(kept);
  audio_.append(kept);
  for (const audio::SizePatch& patch : repair_.sizePatches(audio_.size() - start_)) {
    // Patch offsets count from this sink's first byte, since audio_ may already have held data.
    audio_.overwrite(start_ + patch.offset, patch.view());
  }
  return {};
}

}  // namespace kestrova::backend
