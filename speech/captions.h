// Word times of a synthesis as the replies carry them: a stream's caption event per sentence,
// and the captioned reply's word and sentence lists with their cues as WebVTT or SRT. The
// sentences come from the vendor's sentence records (backend/synthesis_sink.h), whose words
// the record loop has already checked and capped. Pure but for CaptionTrack, which one
// synthesis's thread fills and its reply reads after the synthesis.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/synthesis_sink.h"

namespace kestrova::speech {

// "caption_format" of a captioned request: none when absent or empty.
enum class CaptionFormat { none, vtt, srt };
inline constexpr std::string_view kSupportedCaptionFormats = "vtt, srt";
std::optional<CaptionFormat> parseCaptionFormat(std::string_view text);

// The server-sent event of one sentence record:
// data: {"type":"speech.caption","text":"…","words":[{"word":"…","start":0.05,"end":0.42}]}
std::string captionEvent(const backend::SentenceMarks& marks);

// The sentences of one synthesis as a captioned reply keeps them.
struct Captions {
  std::vector<backend::SentenceMarks> sentences;
  std::size_t words = 0;
  std::size_t textBytes = 0;
  bool cut = false;  // a bound left sentences or words out

  // Whether any word time arrived: a synthesis without one still answers, with empty lists.
  bool anyWords() const { return words > 0; }
};

// Keeps the sentences of one synthesis in `into` while its audio goes to `inner`. What it
// keeps is bounded: past kMostSentences sentences or kMostTextBytes of their texts, later
// sentences are left out and the captions are marked cut.
class CaptionTrack final : public backend::SynthesisSink {
 public:
  static constexpr std::size_t kMostSentences = 10'000;
  static constexpr std::size_t kMostTextBytes = 1 << 20;

  CaptionTrack(backend::SynthesisSink& inner, Captions& into) : inner_(&inner), into_(&into) {}

  [[nodiscard]] Status onAudio(backend::AudioPiece& piece) override { return inner_->onAudio(piece); }
  [[nodiscard]] Status onSentence(const backend::SentenceMarks& marks) override;
  [[nodiscard]] Status onEnd(const std::optional<backend::Usage>& usage) override {
    return inner_->onEnd(usage);
  }

 private:
  backend::SynthesisSink* inner_;
  Captions* into_;
};

// The cues of the sentences that have word times, one per sentence from its first word's start
// to its last word's end: a WebVTT file (HH:MM:SS.mmm) or an SRT file (numbered, HH:MM:SS,mmm).
std::string captionCues(const std::vector<backend::SentenceMarks>& sentences, CaptionFormat format);

// The JSON of a captioned reply, the audio pieces in base64:
// {"audio":"…","audio_format":"wav","timestamps":[{"word","start_time","end_time"}],
//  "sentences":[{"text","start_time","end_time"}][,"captions":"…"]}
std::string captionedReplyBody(const std::vector<std::string_view>& audio,
                               std::string_view audioFormat, const Captions& captions,
                               CaptionFormat format);

}  // namespace kestrova::speech
