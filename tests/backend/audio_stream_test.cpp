// The parts of stream reading that the simulator cannot provoke: a failure while the rest of
// the stream is discarded after the end record, and how a record's fields are chosen.
#include "backend/audio_stream.h"

#include <gtest/gtest.h>

#include "backend/line_reader.h"
#include "tests/backend/log_capture.h"
#include "tests/backend/memory_source.h"

namespace kestrova::backend {
namespace {

using testing::LogCapture;
using testing::MemorySource;

struct StreamCase {
  const char* name;
  std::string stream;
  std::optional<std::string> sourceFailure;
  std::string audio;
  std::string error;  // empty: success
  std::vector<std::string> logs;
};

TEST(ReadAudioStream, HandlesRecordsAndFailuresInOrder) {
  const std::string end = R"({"code":20000000,"message":"ok"})";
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
    const Status s = readAudioStream(source, audio);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message;
      EXPECT_EQ(audio, c.audio) << c.name;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message, c.error) << c.name;
    }
    EXPECT_EQ(logs.messages(), c.logs) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::backend
