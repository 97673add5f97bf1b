// The records of the vendor's V3 response stream: one JSON object per line. Decoding follows
// the shared JSON reading rules (keys case-insensitive, unknown keys ignored, null leaves a
// field empty, a value of the wrong type fails the whole line). A sentence comes as a string
// (its text alone) or as an object with its text and the times of its words. Pure; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/text_format.h"

namespace kestrova::backend {

// Record codes: 0 carries audio or sentence information, kCodeFinished ends the synthesis,
// anything else reports a failure.
inline constexpr std::int64_t kCodeOK = 0;
inline constexpr std::int64_t kCodeFinished = 20'000'000;

// The most words of one synthesis's sentences that are handed on, and the longest word in
// bytes: together they bound what the captions of a synthesis hold, whatever the vendor sends.
inline constexpr std::size_t kMaxCaptionWords = 10'000;
inline constexpr std::size_t kMaxWordBytes = 256;

// One word of a sentence and when it is spoken, in seconds from the start of the synthesis.
struct WordMark {
  std::string word;
  double start = 0;
  double end = 0;
};

// How a record's "sentence" came: absent or null, a string, or an object.
enum class SentenceForm { none, text, object };

struct Usage {
  std::int64_t textWords = 0;  // "text_words"
};

struct V3TTSResponse {
  std::string reqId;          // "reqid"
  std::int64_t code = 0;      // "code"
  std::string message;        // "message"
  std::string event;          // "event"
  std::int64_t sequence = 0;  // "sequence"
  // "data": one audio chunk in base64, read in place: a view into the line (into dataText when
  // the literal held escapes), valid until the line or the record changes.
  std::string_view data;
  std::string dataText;
  // "sentence": the string, or the object's "text".
  std::string sentence;
  SentenceForm sentenceForm = SentenceForm::none;
  // The sentence as the line spells it (a string literal or an object): a view into the line.
  std::string_view sentenceJson;
  // The object's "words" ({"word","startTime","endTime"}; "confidence", "phonemes" and other
  // keys are passed over) that pass the checks: both times present, finite and not negative,
  // the end not before the start, the word at most kMaxWordBytes. In order; at most the room
  // the decoding was given.
  std::vector<WordMark> words;
  std::size_t droppedWords = 0;         // words that failed the checks
  bool wordsCut = false;                // words that passed them, left out for want of room
  bool isFinal = false;                 // "is_final"
  std::optional<backend::Usage> usage;  // "usage": absent or null means none

  // Back to the empty record; string capacity is kept so that a reused record does not
  // allocate again for every line.
  void reset();
};

// Decodes one line into `record`, which is reset first. The line is read in place. Of a
// sentence's words at most `wordRoom` are kept; all of them are checked, so that a malformed one
// fails the line wherever it stands.
[[nodiscard]] Status decodeV3TTSResponse(std::string_view line, V3TTSResponse& record,
                                         std::size_t wordRoom = kMaxCaptionWords);

// The usage as a log argument: %v prints &{12}, %+v prints &{TextWords:12}.
FormatArg usageArg(const Usage& usage);

}  // namespace kestrova::backend
