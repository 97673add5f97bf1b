// The record loop's sentences, in-process: what the sink's onSentence receives of each sentence
// record, the log lines, and the caption counts of the synthesis, between audio records that
// must come through whatever the sentences hold.
#include "backend/record_loop.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "backend/audio_stream.h"
#include "tests/backend/log_capture.h"
#include "tests/backend/memory_source.h"

namespace kestrova::backend {
namespace {

using testing::LogCapture;
using testing::MemorySource;

// "word@start-end" for each word, so that a mismatch reads as text; every digit of the times.
std::string wordsText(const std::vector<WordMark>& words) {
  std::ostringstream out;
  out.precision(17);
  for (const auto& w : words) out << w.word << '@' << w.start << '-' << w.end << ' ';
  return out.str();
}

class SentenceSink final : public SynthesisSink {
 public:
  Status onAudio(AudioPiece& piece) override { return piece.appendTo(audio); }
  Status onSentence(const SentenceMarks& marks) override {
    sentences.push_back(marks);
    return {};
  }
  std::string audio;
  std::vector<SentenceMarks> sentences;
};

std::string sentenceLine(int sequence, const std::string& sentence) {
  return R"({"code":0,"sequence":)" + std::to_string(sequence) + R"(,"sentence":)" + sentence + "}";
}

std::string receivedLog(int sequence, const std::string& shown) {
  return "Received sentence info (sequence " + std::to_string(sequence) + "): " + shown;
}

std::string failLog(const std::string& error, const std::string& line) {
  return "unmarshal chunk fail: " + error + ", line: " + line;
}

// A sentence object of `count` good words named prefix0, prefix1, ..., with whole-second times
// (exact in JSON and in a double), and the marks they give.
struct ManyWords {
  std::string object;
  std::vector<WordMark> marks;
};

ManyWords manyWords(const std::string& prefix, int count, const std::string& extra = "") {
  ManyWords out{R"({"text":")" + prefix + R"(","words":[)", {}};
  for (int i = 0; i < count; ++i) {
    const std::string word = prefix + std::to_string(i);
    out.object += (i == 0 ? "" : ",") + (R"({"word":")" + word + R"(","startTime":)") +
                  std::to_string(i) + R"(,"endTime":)" + std::to_string(i + 1) + "}";
    out.marks.push_back({word, static_cast<double>(i), static_cast<double>(i + 1)});
  }
  out.object += extra + "]}";
  return out;
}

struct Heard {
  std::int64_t sequence;
  std::string text;
  std::vector<WordMark> words;
  std::size_t dropped = 0;
  bool cut = false;
};

struct SentenceRecordCase {
  std::string name;
  std::vector<std::string> records;  // between the two audio records
  std::vector<Heard> heard;          // what onSentence receives, in order
  std::vector<std::string> logs;
  std::size_t words = 0;  // the summary's counts
  std::size_t dropped = 0;
  bool cut = false;
  std::string audio = "ABCDEF";  // of the records around the sentences, and of any in them
};

SentenceRecordCase malformed(const std::string& name, const std::string& sentence,
                             const std::string& error) {
  const std::string line = sentenceLine(2, sentence);
  return {name, {line}, {}, {failLog(error, line)}};
}

TEST(ReadRecordsSentences, HandsOnCheckedWordsAndCountsTheRest) {
  const std::string withConfidence =
      R"({"text":"Hi you","phonemes":[{"p":"h","t":[0,1]}],"words":[)"
      R"({"word":"Hi","startTime":0.05,"endTime":0.42,"confidence":0.9},)"
      R"({"word":"you","startTime":0.42,"endTime":0.8,"confidence":0.7}]})";
  const std::string foldedKeys =
      R"({ "TEXT" : "ok" , "Words" : [ {"WORD":"ok","starttime":0,"ENDTIME":0.5,"x":[1]} ],)"
      R"( "other" : {} })";
  const std::string longWord(300, 'l');
  const std::string longestWord(kMaxWordBytes, 'k');
  const std::string checks =
      R"({"text":"checks","words":[{"word":"neg","startTime":-0.1,"endTime":0.2},)"
      R"({"word":"back","startTime":0.5,"endTime":0.4},{"word":"same","startTime":0.5,"endTime":0.5},)"
      R"({"word":"open","startTime":0.6},null,{},{"word":")" +
      longWord + R"(","startTime":1,"endTime":2},{"word":")" + longestWord +
      R"(","startTime":2,"endTime":3},{"word":"tiny","startTime":1e-400,"endTime":1}]})";
  const std::string huge = R"({"text":"x","words":[{"word":"x","startTime":1e400,"endTime":1}]})";
  const std::string withAudio =
      R"({"code":0,"data":"QUJD","sentence":{"text":"a","words":[{"word":"a","startTime":0,"endTime":1}]}})";

  const ManyWords first = manyWords("a", 6000);
  const ManyWords second = manyWords("b", 5000, R"(,{"word":"bad","startTime":-1,"endTime":1})");
  // Past the cap a word that fails its checks is still counted.
  const ManyWords third = manyWords("c", 2, R"(,{"word":"open","startTime":1})");
  const ManyWords whole = manyWords("d", 10'000);
  const ManyWords none = manyWords("e", 0);
  const ManyWords one = manyWords("f", 1);
  const std::string pastTheCap =
      sentenceLine(5, R"({"text":"late","words":[{"word":5,"startTime":0,"endTime":1}]})");

  const std::vector<SentenceRecordCase> cases = {
      {"a string, as ever",
       {sentenceLine(2, R"("Hello \"you\"")"), sentenceLine(3, R"("")")},
       {{2, R"(Hello "you")", {}}},
       {receivedLog(2, R"(Hello "you")")}},
      {"null and absent: no sentence",
       {sentenceLine(2, "null"), R"({"code":0,"sequence":3})"},
       {},
       {}},
      {"an object with confidence and phonemes, logged as it came",
       {sentenceLine(2, withConfidence)},
       {{2, "Hi you", {{"Hi", 0.05, 0.42}, {"you", 0.42, 0.8}}}},
       {receivedLog(2, withConfidence)},
       2},
      {"an object without confidence, keys in any case",
       {sentenceLine(2, foldedKeys)},
       {{2, "ok", {{"ok", 0, 0.5}}}},
       {receivedLog(2, foldedKeys)},
       1},
      {"an object without words, and an empty one",
       {sentenceLine(2, R"({"text":"t","words":null})"), sentenceLine(3, "{}")},
       {{2, "t", {}}, {3, "", {}}},
       {receivedLog(2, R"({"text":"t","words":null})"), receivedLog(3, "{}")}},
      {"words failing their checks are dropped and counted",
       {sentenceLine(2, checks)},
       {{2, "checks", {{"same", 0.5, 0.5}, {longestWord, 2, 3}, {"tiny", 0, 1}}, 6}},
       {receivedLog(2, checks)},
       3,
       6},
      {"a time beyond any double fails the line",
       {sentenceLine(2, huge)},
       {},
       {failLog(R"(number 1e400 out of range for field "sentence.words[0].startTime")",
                sentenceLine(2, huge))}},
      {"a record with audio hands on no sentence and counts no word",
       {withAudio},
       {},
       {},
       0,
       0,
       false,
       "ABCABCDEF"},
      malformed("a number", "5",
                R"(cannot decode number into field "sentence" of type string or object)"),
      malformed("an array", R"(["a"])",
                R"(cannot decode array into field "sentence" of type string or object)"),
      malformed("a boolean", "true",
                R"(cannot decode boolean into field "sentence" of type string or object)"),
      malformed("text not a string", R"({"text":1})",
                R"(cannot decode number into field "sentence.text" of type string)"),
      malformed("words not an array", R"({"words":{"word":"a"}})",
                R"(cannot decode object into field "sentence.words" of type array)"),
      malformed("a word not an object", R"({"words":[{"word":"a","startTime":0,"endTime":1},"b"]})",
                R"(cannot decode string into field "sentence.words[1]" of type object)"),
      malformed("word not a string", R"({"words":[{"word":["a"]}]})",
                R"(cannot decode array into field "sentence.words[0].word" of type string)"),
      malformed("a time as a string", R"({"words":[{"word":"a","startTime":"0.1","endTime":1}]})",
                R"(cannot decode string into field "sentence.words[0].startTime" of type number)"),
      malformed("a time as a boolean", R"({"words":[{"word":"a","startTime":0,"endTime":true}]})",
                R"(cannot decode boolean into field "sentence.words[0].endTime" of type number)"),
      {"the cap across sentences, and every word still checked past it",
       {sentenceLine(2, first.object), sentenceLine(3, second.object),
        sentenceLine(4, third.object), pastTheCap, sentenceLine(6, R"({"text":"after"})")},
       {{2, "a", first.marks},
        {3, "b", {second.marks.begin(), second.marks.begin() + 4000}, 1, true},
        {4, "c", {}, 1, true},
        {6, "after", {}, 0, true}},
       {receivedLog(2, first.object), receivedLog(3, second.object), receivedLog(4, third.object),
        failLog(R"(cannot decode number into field "sentence.words[0].word" of type string)",
                pastTheCap),
        receivedLog(6, R"({"text":"after"})")},
       kMaxCaptionWords,
       2,
       true},
      {"exactly the cap is no cut, one word past it is",
       {sentenceLine(2, whole.object), sentenceLine(3, none.object), sentenceLine(4, one.object)},
       {{2, "d", whole.marks}, {3, "e", {}}, {4, "f", {}, 0, true}},
       {receivedLog(2, whole.object), receivedLog(3, none.object), receivedLog(4, one.object)},
       kMaxCaptionWords,
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = "{\"code\":0,\"data\":\"QUJD\",\"sequence\":1}\n";
    for (const auto& record : c.records) stream += record + "\n";
    stream += "{\"code\":0,\"data\":\"REVG\",\"sequence\":9}\n{\"code\":20000000}\n";
    LogCapture logs;
    MemorySource source(stream, 1 << 16);
    StreamPools pools;
    SentenceSink sink;
    AudioTally tally{0, kMaxAudioBytes};
    SynthesisSummary summary;
    ASSERT_TRUE(readRecords(source, pools.lineBuffers, sink, tally, summary).ok());
    EXPECT_EQ(sink.audio, c.audio);
    EXPECT_EQ(logs.messages(), c.logs);
    ASSERT_EQ(sink.sentences.size(), c.heard.size());
    for (std::size_t i = 0; i < c.heard.size(); ++i) {
      const SentenceMarks& got = sink.sentences[i];
      const Heard& want = c.heard[i];
      EXPECT_EQ(got.sequence, want.sequence) << i;
      EXPECT_EQ(got.text, want.text) << i;
      EXPECT_EQ(wordsText(got.words), wordsText(want.words)) << i;
      EXPECT_EQ(got.droppedWords, want.dropped) << i;
      EXPECT_EQ(got.cut, want.cut) << i;
    }
    EXPECT_EQ(summary.words, c.words);
    EXPECT_EQ(summary.droppedWords, c.dropped);
    EXPECT_EQ(summary.captionsCut, c.cut);
  }
}

}  // namespace
}  // namespace kestrova::backend
