// The buffer pool's bound, and the audio blocks that decode straight into its buffers, cut
// wherever a block fills.
#include "backend/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/audio_stream.h"
#include "backend/base64.h"

namespace kestrova::backend {
namespace {

TEST(BufferPool, ReusesGivenBackBuffersUpToItsBound) {
  BufferPool pool(4096, 2);
  std::vector<PooledBuffer> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(pool.take());
  const char* first = taken[0].data();
  taken.clear();
  EXPECT_EQ(pool.kept(), 2u);  // the third was freed
  PooledBuffer again = pool.take();
  EXPECT_EQ(pool.kept(), 1u);
  EXPECT_EQ(again.capacity(), 4096u);
  // The last one given back comes out first: its pages are the likeliest to be resident.
  EXPECT_TRUE(again.data() == first || pool.take().data() == first);

  PooledBuffer moved = std::move(again);
  EXPECT_FALSE(again);
  EXPECT_EQ(again.capacity(), 0u);
  const std::size_t keptBefore = pool.kept();
  moved = pool.take();  // the buffer it held goes back
  EXPECT_EQ(pool.kept(), keptBefore);
}

std::string ramp(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Every boundary position against the one-piece decoder: the bytes, the count and, on
// failure, the error and the audio as it was before.
TEST(AudioPieces, DecodesAcrossBlockBoundariesAsInOnePiece) {
  const std::string plain = ramp(700);
  const std::string encoded = base64Encode(plain);
  std::string withBreaks = encoded;
  withBreaks.insert(300, "\r\n");
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain alphabet", encoded},
      {"padded end", base64Encode(ramp(701))},
      {"line break inside", withBreaks},
      {"bad byte far in", encoded.substr(0, 600) + "*" + encoded.substr(601)},
      {"padding in the middle", encoded.substr(0, 400) + "QQ==" + encoded.substr(400)},
      {"truncated group", encoded.substr(0, encoded.size() - 1)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    const Result<std::string> expected = base64Decode(c.text);
    for (const std::size_t block : {64u, 100u, 257u, 4096u}) {
      BufferPool pool(block, 4);
      for (std::size_t prefix = 0; prefix <= block; prefix += block < 300 ? 1 : 97) {
        AudioPieces audio(pool);
        const std::string before(prefix, 'p');
        audio.append(before);
        const Status s = audio.appendDecoded(c.text);
        const std::string where = std::string(c.name) + ", block " + std::to_string(block) +
                                  ", prefix " + std::to_string(prefix);
        ASSERT_EQ(s.ok(), expected.ok()) << where;
        if (expected.ok()) {
          ASSERT_EQ(audio.joined(), before + expected.value()) << where;
        } else {
          ASSERT_EQ(s.error().message, expected.error().message) << where;
          ASSERT_EQ(audio.joined(), before) << where;
        }
        std::size_t viewed = 0;
        for (const auto view : audio.views()) {
          EXPECT_FALSE(view.empty()) << where;
          EXPECT_LE(view.size(), block) << where;
          viewed += view.size();
        }
        ASSERT_EQ(viewed, audio.size()) << where;
      }
    }
  }
}

// Blocks too small for a base64 group still take decoded audio, through one copy.
TEST(AudioPieces, TinyBlocksStillTakeDecodedAudio) {
  BufferPool pool(5, 1);
  AudioPieces audio(pool);
  ASSERT_TRUE(audio.appendDecoded(base64Encode("RIFF-audio-data")).ok());
  EXPECT_EQ(audio.joined(), "RIFF-audio-data");
  EXPECT_EQ(audio.views().size(), 3u);
}

}  // namespace
}  // namespace kestrova::backend
