// The sink of a whole reply: gathers a synthesis's audio into pooled blocks, its WAV pieces
// joined into one WAV (audio/wav_repair.h): a header at the start of a later record is left
// out and, once the stream has ended, the first header's sizes are set to the real byte
// counts. With a charge, the audio is charged to it record by record, and a record it has no
// room for fails the synthesis (kind over_budget): memory that waits for a client is bounded
// while it grows, not only once it is whole. One thread at a time.
#pragma once

#include <cstddef>
#include <optional>

#include "audio/wav_repair.h"
#include "backend/audio_pieces.h"
#include "backend/synthesis_sink.h"
#include "common/memory_budget.h"

namespace kestrova::backend {

class GatheredAudio final : public SynthesisSink {
 public:
  // The audio is added to `audio`, which outlives the sink; `charge` may be null.
  GatheredAudio(AudioPieces& audio, MemoryBudget::Charge* charge = nullptr)
      : audio_(audio), start_(audio.size()), charge_(charge) {}

  [[nodiscard]] Status onAudio(AudioPiece& piece) override;
  [[nodiscard]] Status onEnd(const std::optional<Usage>& usage) override;

 private:
  AudioPieces& audio_;
  std::size_t start_;
  MemoryBudget::Charge* charge_;
  std::size_t charged_ = 0;  // of the audio added here
  audio::WavRepair repair_;
};

}  // namespace kestrova::backend
