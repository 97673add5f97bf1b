#include "backend/record_loop.h"

#include <string_view>
#include <utility>

#include "backend/line_reader.h"
#include "backend/v3_response.h"
#include "common/logger.h"

namespace kestrova::backend {

namespace {

// What one line of the stream holds, after the log lines it calls for: nothing to use (an
// empty line, a line after the end record, or one that is not a record), the end record, or a
// record to take the audio or sentence of. A failure record is an error.
enum class Line { skip, end, record };

Result<Line> readLine(Result<bool> more, std::string_view line, bool finished,
                      V3TTSResponse& record, std::size_t wordRoom) {
  if (!more.ok()) {
    if (more.error().kind == ErrorKind::cancelled) return more.error();  // not the vendor's fault
    KLOG("read stream fail: %v", more.error());
    return with_kind(more.error(), ErrorKind::stream);
  }
  if (finished || line.empty()) return Line::skip;
  if (Status decoded = decodeV3TTSResponse(line, record, wordRoom); !decoded) {
    KLOG("unmarshal chunk fail: %v, line: %s", decoded.error(), line);
    return Line::skip;
  }
  if (record.code == kCodeFinished) {
    if (record.usage) KLOG("TTS synthesis completed, usage: %+v", usageArg(*record.usage));
    return Line::end;
  }
  if (record.code != kCodeOK) {
    KLOG("TTS service error: code=%d, message=%s", record.code, record.message);
    return make_error(format("TTS service error: %s", record.message), ErrorKind::upstream_failure);
  }
  return Line::record;
}

// A sentence record's marks, counted into the synthesis's captions. A string sentence is
// logged as its text, an object as the line spells it.
void takeSentence(V3TTSResponse& record, SentenceMarks& marks, SynthesisSummary& summary) {
  const bool object = record.sentenceForm == SentenceForm::object;
  KLOG("Received sentence info (sequence %d): %s", record.sequence,
       object ? record.sentenceJson : std::string_view(record.sentence));
  marks.sequence = record.sequence;
  marks.text = record.sentence;
  // The record's words are cleared for the next line; swapping keeps both capacities.
  marks.words.swap(record.words);
  marks.droppedWords = record.droppedWords;
  summary.words += marks.words.size();
  summary.droppedWords += record.droppedWords;
  summary.captionsCut = summary.captionsCut || record.wordsCut;
  marks.cut = summary.captionsCut;
}

}  // namespace

Status readRecords(ByteSource& body, BufferPool& lineBuffers, SynthesisSink& sink,
                   AudioTally& tally, SynthesisSummary& summary) {
  LineReader reader(body, lineBuffers);
  V3TTSResponse record;  // reset for every line; reusing it keeps its string capacity
  std::string_view line;
  bool finished = false;
  SentenceMarks marks;
  // One line per pass; the stream itself is finite and its exchange has a deadline.
  for (;;) {
    Result<bool> more = reader.next(line);
    if (more.ok() && !more.value()) return sink.onEnd(summary.usage);
    // After the end record lines are only split.
    Result<Line> kind =
        readLine(std::move(more), line, finished, record, kMaxCaptionWords - summary.words);
    if (!kind.ok()) return kind.error();
    if (kind.value() == Line::skip) continue;
    if (kind.value() == Line::end) {
      summary.usage = record.usage;
      finished = true;
      continue;
    }
    if (!record.data.empty()) {
      AudioPiece piece = AudioPiece::encoded(record.data, tally);
      if (Status taken = sink.onAudio(piece); !taken) return taken;
    } else if (record.sentenceForm == SentenceForm::object || !record.sentence.empty()) {
      takeSentence(record, marks, summary);
      if (Status taken = sink.onSentence(marks); !taken) return taken;
    }
  }
}

}  // namespace kestrova::backend
