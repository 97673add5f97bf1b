// The one loop over the vendor's answer: splits the body of a successful (200) synthesis into
// lines, decodes each as a record and hands its audio, its sentence marks and the stream's end
// to a sink, writing the log lines of those events. Words never touch the audio: a sentence
// whose words fail their checks loses those words, and one that does not decode is skipped as
// any undecodable line is. It stops at a failure record, at a read
// failure and at whatever the sink fails with; after the end record the rest of the stream is
// read and discarded. One thread per stream.
#pragma once

#include <optional>

#include "backend/buffer_pool.h"
#include "backend/byte_source.h"
#include "backend/synthesis_sink.h"
#include "common/result.h"

namespace kestrova::backend {

// Reads `body` to its end. Every piece of audio counts toward `tally`; `summary` receives the
// end record's usage and the counts of the captions (words, droppedWords, captionsCut), which
// hold the sentences to kMaxCaptionWords words across the synthesis; the rest of it is the
// caller's. The lines are split in a buffer of `lineBuffers`. On success the sink has had its
// onEnd.
[[nodiscard]] Status readRecords(ByteSource& body, BufferPool& lineBuffers, SynthesisSink& sink,
                                 AudioTally& tally, SynthesisSummary& summary);

}  // namespace kestrova::backend
