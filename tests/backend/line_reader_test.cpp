#include "backend/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/backend/memory_source.h"

namespace kestrova::backend {
namespace {

using testing::MemorySource;

struct Outcome {
  std::vector<std::string> lines;
  std::string error;  // empty: normal end
};

Outcome readAll(const std::string& text, std::size_t piece,
                std::optional<std::string> failure = {}) {
  MemorySource source(text, piece, std::move(failure));
  BufferPool pool(kLineBufferSize, 1);
  LineReader reader(source, pool);
  Outcome out;
  std::string_view line;
  // Bounded: a reader that never ends would be a fault in itself.
  for (std::size_t guard = 0; guard <= text.size() + 1; ++guard) {
    const Result<bool> next = reader.next(line);
    if (!next.ok()) {
      out.error = next.error().message;
      return out;
    }
    if (!next.value()) return out;
    out.lines.emplace_back(line);
  }
  out.error = "reader did not end";
  return out;
}

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;
};

TEST(LineReader, SplitsAtLineFeedsWhateverThePieceSize) {
  const std::vector<SplitCase> cases = {
      {"empty stream", "", {}},
      {"one line", "abc\n", {"abc"}},
      {"last line without line feed", "abc\ndef", {"abc", "def"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"only one carriage return removed", "a\r\r\nb\r", {"a\r", "b"}},
      {"lone carriage return line", "\r\nx\n", {"", "x"}},
      {"empty lines", "\n\nx\n\n", {"", "", "x", ""}},
      {"carriage return inside a line stays", "a\rb\n", {"a\rb"}},
      {"line feed only", "\n", {""}},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4096}}) {
      const Outcome out = readAll(c.text, piece);
      EXPECT_EQ(out.error, "") << c.name << " piece " << piece;
      EXPECT_EQ(out.lines, c.lines) << c.name << " piece " << piece;
    }
  }
}

TEST(LineReader, LineAndLineFeedMayFillTheBufferButNotMore) {
  const std::string fits(kLineBufferSize - 1, 'x');
  const std::string tooLong(kLineBufferSize, 'y');
  for (const std::size_t piece : {std::size_t{65536}, kLineBufferSize * 2}) {
    Outcome out = readAll("a\n" + fits + "\nb\n", piece);
    EXPECT_EQ(out.error, "");
    ASSERT_EQ(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[1], fits);
    EXPECT_EQ(out.lines[2], "b");

    out = readAll("a\n" + tooLong + "\nb\n", piece);
    EXPECT_EQ(out.lines, std::vector<std::string>{"a"});
    EXPECT_EQ(out.error.rfind("line too long", 0), 0u) << out.error;

    // Without a line feed the line alone may not fill the buffer either.
    out = readAll(tooLong, piece);
    EXPECT_TRUE(out.lines.empty());
    EXPECT_EQ(out.error.rfind("line too long", 0), 0u) << out.error;
    out = readAll(fits, piece);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.lines, std::vector<std::string>{fits});
  }
}

// Lines that straddle the end of the buffer are moved to its front; their bytes must survive.
TEST(LineReader, KeepsLinesIntactAcrossBufferRefills) {
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    std::string line(300'000 + i * 37'123, static_cast<char>('a' + i));
    line[0] = '<';
    line.back() = '>';
    text += line + (i % 3 == 0 ? "\r\n" : "\n");
    expected.push_back(line);
  }
  for (const std::size_t piece : {std::size_t{16384}, std::size_t{1'000'003}}) {
    const Outcome out = readAll(text, piece);
    EXPECT_EQ(out.error, "");
    ASSERT_EQ(out.lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(out.lines[i] == expected[i]) << "line " << i;
    }
  }
}

TEST(LineReader, ReportsTheSourceFailureAfterTheCompleteLines) {
  const Outcome out = readAll("one\ntwo\npart", 3, "connection reset");
  EXPECT_EQ(out.lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(out.error, "connection reset");
}

TEST(LineReader, RepeatsTheEndAndTheFailure) {
  BufferPool pool(kLineBufferSize, 2);
  MemorySource ended("x\n", 64);
  LineReader reader(ended, pool);
  std::string_view line;
  ASSERT_TRUE(reader.next(line).value());
  for (int i = 0; i < 3; ++i) {
    const auto next = reader.next(line);
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(next.value());
  }

  MemorySource broken("", 64, "boom");
  LineReader failing(broken, pool);
  for (int i = 0; i < 3; ++i) {
    const auto next = failing.next(line);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().message, "boom");
  }
  EXPECT_EQ(broken.reads(), 1) << "a failed source must not be read again";
}

}  // namespace
}  // namespace kestrova::backend
