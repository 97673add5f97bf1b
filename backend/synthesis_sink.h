// What one synthesis hands on as it runs: its audio record by record, its sentence marks and
// its end, as events to a sink. The vendor's record loop (record_loop.h) produces them, an
// engine (engine.h) runs that loop, and each kind of reply is a sink: one that gathers the
// audio whole, one that feeds a stream. A sink is called on the thread that runs the
// synthesis, one event at a time; an error it returns ends the synthesis with that error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav_repair.h"
#include "backend/v3_response.h"
#include "common/result.h"

namespace kestrova::backend {

class AudioPieces;

// A sentence record: its text and the times of its words (WordMark, v3_response.h), as far as
// the vendor sent them and the captions' caps (kMaxCaptionWords, kMaxWordBytes) let them on.
struct SentenceMarks {
  std::int64_t sequence = 0;
  std::string text;
  std::vector<WordMark> words;   // those that passed their checks, in order
  std::size_t droppedWords = 0;  // this sentence's words that failed them
  // Words that passed were left out, in this sentence or an earlier one, the synthesis having
  // handed on kMaxCaptionWords; the sentences after it come without words.
  bool cut = false;
};

// The bytes a synthesis has handed on and the most it may: shared by the pieces of one
// synthesis, so that every sink is held to the same bound.
struct AudioTally {
  std::size_t bytes = 0;
  std::size_t most = 0;
};

// One record's audio, as the vendor sent it (base64) or as bytes already decoded (a replay).
// The sink decodes it into storage of its own choosing; a failure is logged here, once, and
// comes back with its kind: bad_data for undecodable text, too_large once the synthesis's audio
// passes its bound (the audio may then hold that one record past the bound).
class AudioPiece {
 public:
  static AudioPiece encoded(std::string_view base64, AudioTally& tally) {
    return AudioPiece(base64, true, tally);
  }
  static AudioPiece decoded(std::string_view bytes, AudioTally& tally) {
    return AudioPiece(bytes, false, tally);
  }

  // Appends the piece's bytes to `out`.
  [[nodiscard]] Status appendTo(std::string& out);
  // Appends the piece's bytes to `audio` through `repair`, which joins WAV pieces into one
  // file (audio/wav_repair.h): only the bytes a header may occupy are decoded apart.
  [[nodiscard]] Status appendTo(AudioPieces& audio, audio::WavRepair& repair);

 private:
  AudioPiece(std::string_view text, bool base64, AudioTally& tally)
      : text_(text), base64_(base64), tally_(&tally) {}
  Status count(std::size_t added);

  std::string_view text_;
  bool base64_;
  AudioTally* tally_;
};

class SynthesisSink {
 public:
  virtual ~SynthesisSink() = default;
  // A record's audio, never empty. The sink takes what it keeps before it returns.
  [[nodiscard]] virtual Status onAudio(AudioPiece& piece) = 0;
  // A sentence record, in the order the vendor sent it; this default keeps nothing.
  [[nodiscard]] virtual Status onSentence(const SentenceMarks& marks) {
    (void)marks;
    return {};
  }
  // The stream has ended, with the usage figures of its end record when it carried them. Not
  // called when the synthesis failed.
  [[nodiscard]] virtual Status onEnd(const std::optional<Usage>& usage) {
    (void)usage;
    return {};
  }
};

// What a synthesis that ended well reports besides its events.
struct SynthesisSummary {
  std::string requestId;         // the X-Api-Request-Id of the vendor exchange
  std::size_t audioBytes = 0;    // handed to the sink; never 0
  std::optional<Usage> usage;    // the end record's
  std::size_t words = 0;         // of the sentences, handed to the sink
  std::size_t droppedWords = 0;  // of the sentences, failing their checks
  bool captionsCut = false;      // words left out at kMaxCaptionWords
};

}  // namespace kestrova::backend
