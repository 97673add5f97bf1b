// The parts of stream reading that the simulator cannot provoke: a failure while the rest of
// the stream is discarded after the end record, and how a record's fields are chosen.
#include "backend/audio_stream.h"

#include <gtest/gtest.h>

#include "backend/base64.h"
#include "backend/buffer_pool.h"
#include "backend/line_reader.h"
#include "tests/backend/log_capture.h"
#include "tests/backend/memory_source.h"
#include "tests/support/wav_bytes.h"

namespace kestrova::backend {
namespace {

using testing::LogCapture;
using testing::MemorySource;

// One row of the table: what the source delivers, and what readAudioStream must return and log. On
// a failure row the audio field stays empty and is not compared, so the row says nothing about
// bytes decoded before the failure.
struct StreamCase {
  const char* name;
  std::string stream;
  std::optional<std::string> sourceFailure;
  std::string audio;
  std::string error;  // empty: success
  // The captured messages must equal this list in number and order, so an empty list also asserts
  // that nothing was logged.
  std::vector<std::string> logs;
};

TEST(ReadAudioStream, HandlesRecordsAndFailuresInOrder) {
  const std::string end = R"({"code":20000000,"message":"ok"})";
  // A failure after the end record still fails the whole read, although ABC had already arrived.
  // The sentence row has no end record, so running out of input between records counts as success;
  // its first record has both data and a sentence, and only the sentence of sequence 5 is logged.
  // In the base64 row "QQ" lacks its padding, so the offset is 2, the length of that record's
  // text.
  const std::vector<StreamCase> cases = {
      {"audio then end", "{\"data\":\"QUJD\"}\n" + end + "\n", {}, "ABC", "", {}},
      {"source breaks after the end record",
       "{\"data\":\"QUJD\"}\n" + end + "\n{\"data\":\"QQ==\"}",
       "connection reset",
       "",
       "connection reset",
       {"read stream fail: connection reset"}},
      {"too-long line after the end record",
       "{\"data\":\"QUJD\"}\n" + end + "\n" + std::string(kLineBufferSize, 'z') + "\n",
       {},
       "",
       "line too long: no line feed within 1048576 bytes",
       {"read stream fail: line too long: no line feed within 1048576 bytes"}},
      {"failure record ends the stream at once",
       "{\"data\":\"QUJD\"}\n{\"code\":55000001,\"message\":\"quota\"}\n{\"data\":\"QQ==\"}\n",
       {},
       "",
       "TTS service error: quota",
       {"TTS service error: code=55000001, message=quota"}},
      {"data wins over sentence",
       "{\"data\":\"QUJD\",\"sentence\":\"s\",\"sequence\":4}\n{\"sentence\":\"t\",\"sequence\":5}"
       "\n",
       {},
       "ABC",
       "",
       {"Received sentence info (sequence 5): t"}},
      {"bad base64 stops the stream",
       "{\"data\":\"QUJD\"}\n{\"data\":\"QQ\"}\n{\"data\":\"QUJD\"}\n",
       {},
       "",
       "illegal base64 data at input byte 2",
       {"base64 decode fail: illegal base64 data at input byte 2"}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    MemorySource source(c.stream, 5000, c.sourceFailure);
    std::string audio;
    StreamPools pools;
    const Status s = readAudioStream(source, pools, audio);
    if (c.error.empty()) {
      // The error is read only when the assertion fails, so a successful Status is not asked for
      // one.
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message;
      EXPECT_EQ(audio, c.audio) << c.name;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message, c.error) << c.name;
    }
    EXPECT_EQ(logs.messages(), c.logs) << c.name;
  }
}

// The WAV repair as the stream reader applies it: the first bytes of each record decoded apart,
// the rest straight into the blocks, the sizes patched in place at the end.
TEST(ReadAudioStream, JoinsTheVendorsWavPiecesIntoOneWav) {
  using kestrova::testing::exactHeader;
  using kestrova::testing::riffChunk;
  using kestrova::testing::sampleBytes;
  // The lengths add up to 871, so a joined header that kept the size of a single piece would not
  // match.
  const std::string a = sampleBytes(300, 1);
  const std::string b = sampleBytes(500, 2);
  const std::string d = sampleBytes(71, 3);
  const std::string headerB = exactHeader(b.size());
  const std::string laterB = base64Encode(headerB + b);
  const std::string list = riffChunk("LIST", std::string(60, 'i'));
  // Works on a copy, so laterB stays valid for the other rows. The '*' is outside the base64
  // alphabet, which makes the given position the offset that the error must name.
  const auto broken = [&](std::size_t at) {
    std::string text = laterB;
    text[at] = '*';
    return text;
  };
  struct Case {
    const char* name;
    std::vector<std::string> data;  // the base64 text of each audio record, JSON-escaped
    std::string audio;
    std::string error = {};  // empty: success
  };
  // The first record decides: after "ABC" a later header stays in the audio as ordinary bytes,
  // while after a WAV the later headers are dropped and their samples joined. Cutting headerB at
  // 21 bytes gives 28 characters without padding, so that header ends in another record than it
  // began in. Character 10 belongs to decoded bytes 6 to 8, inside the header; character 120
  // starts the group for bytes 90 to 92, among the samples.
  const std::vector<Case> cases = {
      {"a header in every record",
       {base64Encode(exactHeader(a.size()) + a), laterB, base64Encode(exactHeader(d.size()) + d)},
       exactHeader(a.size() + b.size() + d.size()) + a + b + d},
      {"line breaks in the text of a later header",
       {base64Encode(exactHeader(a.size()) + a),
        laterB.substr(0, 20) + "\\r\\n" + laterB.substr(20)},
       exactHeader(a.size() + b.size()) + a + b},
      {"a later header over two records, each shorter than one look",
       {base64Encode(exactHeader(a.size()) + a), base64Encode(headerB.substr(0, 21)),
        base64Encode(headerB.substr(21) + b)},
       exactHeader(a.size() + b.size()) + a + b},
      {"later headers longer than one look",
       {base64Encode(exactHeader(a.size(), list) + a),
        base64Encode(exactHeader(b.size(), list) + b)},
       exactHeader(a.size() + b.size(), list) + a + b},
      {"audio that is no WAV is left alone", {base64Encode("ABC"), laterB}, "ABC" + headerB + b},
      {"bad base64 after a later header: the offset in the record's text",
       {base64Encode(exactHeader(a.size()) + a), broken(120)},
       "",
       "illegal base64 data at input byte 120"},
      {"bad base64 inside a later header",
       {base64Encode(exactHeader(a.size()) + a), broken(10)},
       "",
       "illegal base64 data at input byte 10"},
  };
  for (const auto& c : cases) {
    std::string stream;
    for (const auto& data : c.data) stream += "{\"code\":0,\"data\":\"" + data + "\"}\n";
    stream += R"({"code":20000000,"message":"ok"})"
              "\n";
    // Blocks of the usual size, and blocks so small that the header and its size fields
    // straddle them.
    for (const std::size_t blockBytes : {std::size_t{256 * 1024}, std::size_t{42}}) {
      SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(blockBytes));
      LogCapture logs;
      // The 4 bounds the buffers kept for reuse, not those in use: at 42 bytes a block, the 871
      // bytes of samples in the first row alone need 21 blocks at once.
      BufferPool pool(blockBytes, 4);
      BufferPool lines(kLineBufferSize, 1);
      // Declared after its pool and so destroyed before it, which lets the blocks go back to a
      // pool that still exists.
      AudioPieces audio(pool);
      MemorySource source(stream, 700);
      const Status s = readAudioStream(source, lines, audio);
      if (c.error.empty()) {
        ASSERT_TRUE(s.ok()) << s.error().message;
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of hundreds
        // of binary bytes.
        EXPECT_TRUE(audio.joined() == c.audio) << audio.size() << " bytes, want " << c.audio.size();
        EXPECT_EQ(logs.messages(), std::vector<std::string>{});
      } else {
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message, c.error);
      }
    }
  }
}

}  // namespace
}  // namespace kestrova::backend
