#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/json_reader.h"

namespace kestrova::json {
namespace {

// Marks a number the document never gave: an absent optional field keeps it.
constexpr double kUnset = -1;

struct Word {
  std::string word{};
  double start_time = kUnset;
  double end_time = kUnset;
  double confidence = kUnset;

  bool operator==(const Word&) const = default;
};

// The vendor's sentence record, plus a list of strings.
struct Sentence {
  bool present = false;
  std::string text{};
  std::vector<Word> words{};
  bool words_cut = false;
  std::vector<std::string> tags{};
  bool tags_cut = false;

  bool operator==(const Sentence&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Sentence& s) {
  os << "{present=" << s.present << " text=" << testing::PrintToString(s.text) << " words=[";
  for (const auto& w : s.words) {
    os << "{" << testing::PrintToString(w.word) << " " << w.start_time << " " << w.end_time << " "
       << w.confidence << "}";
  }
  return os << "] words_cut=" << s.words_cut << " tags=" << testing::PrintToString(s.tags)
            << " tags_cut=" << s.tags_cut << "}";
}

using WordFields = std::array<Binding, 4>;

WordFields word_fields(Word& w) {
  return {{{"word", &w.word},
           {"startTime", &w.start_time},
           {"endTime", &w.end_time},
           {"confidence", &w.confidence}}};
}

constexpr std::size_t kMaxWords = 3;
constexpr std::size_t kMaxTags = 2;

// A Sentence with the bindings that point into it; not copyable, as they hold its addresses.
struct SentenceRecord {
  Sentence s;
  RecordList<Word, WordFields (*)(Word&)> words{s.words, &word_fields};
  const std::array<Binding, 3> sentence_fields{{
      {"text", &s.text},
      {"words", words.array(kMaxWords, &s.words_cut)},
      {"tags", StringArray{&s.tags, kMaxTags, &s.tags_cut}},
  }};
  const std::array<Binding, 1> fields{{{"sentence", NestedRecord{&s.present, sentence_fields}}}};

  SentenceRecord() = default;
  SentenceRecord(const SentenceRecord&) = delete;
  SentenceRecord& operator=(const SentenceRecord&) = delete;

  Status decode(std::string_view document) { return json::decode(document, fields); }
};

// The document {"sentence":{<members>}}.
std::string sentence(std::string_view members) {
  return R"({"sentence":{)" + std::string(members) + "}}";
}

struct ArrayCase {
  std::string document;
  Sentence expected;
};

TEST(JsonReaderArrays, DecodesIntoTheCallersContainers) {
  const std::string four_words = R"("words":[{"word":"a"},{"word":"b"},{"word":"c"},{"word":"d"}])";
  const ArrayCase cases[] = {
      // The vendor's record; the second word has no confidence and keeps its initial value.
      {sentence(R"("text":"你好","words":[{"word":"你","startTime":0.1,"endTime":0.3,)"
                R"("confidence":0.9},{"word":"好","startTime":0.3,"endTime":0.5}])"),
       {.present = true,
        .text = "你好",
        .words = {{"你", 0.1, 0.3, 0.9}, {"好", 0.3, 0.5, kUnset}}}},
      {sentence(R"("words":[],"tags":[])"), {.present = true}},
      {sentence(R"( "words" : [ ] , "tags" : [ "x" , "y" ] )"),
       {.present = true, .tags = {"x", "y"}}},
      // Numbers into double fields: negative, exponents, an integer literal, underflow to zero.
      {sentence(R"("words":[{"startTime":-2.5,"endTime":1.5e3,"confidence":2E-1},)"
                R"({"startTime":3,"endTime":-4e-2,"confidence":1e-400}])"),
       {.present = true, .words = {{"", -2.5, 1500, 0.2}, {"", 3, -0.04, 0}}}},
      // A null element is kept as made; null fields and unknown keys leave an element as made.
      {sentence(R"("words":[null,{"WORD":"w","startTime":null,"x":[1,{"y":[]}]}],)"
                R"("tags":[null,"t"])"),
       {.present = true, .words = {{}, {.word = "w"}}, .tags = {"", "t"}}},
      {sentence(R"("tags":["a\n\u00e9","\ud83d\ude00"])"),
       {.present = true, .tags = {"a\n\xC3\xA9", "\xF0\x9F\x98\x80"}}},
      // At most kMaxWords are kept; the cut says the array was longer.
      {sentence(R"("words":[{"word":"a"},{"word":"b"},{"word":"c"}])"),
       {.present = true, .words = {{.word = "a"}, {.word = "b"}, {.word = "c"}}}},
      {sentence(four_words),
       {.present = true,
        .words = {{.word = "a"}, {.word = "b"}, {.word = "c"}},
        .words_cut = true}},
      {sentence(R"("words":[{},{},{},null,{"word":"e","startTime":1}],"tags":["a","b","c"])"),
       {.present = true,
        .words = {{}, {}, {}},
        .words_cut = true,
        .tags = {"a", "b"},
        .tags_cut = true}},
      // A later array replaces an earlier one, cut included; null leaves it as it was.
      {sentence(four_words + R"(,"words":[{"word":"z"}],"tags":["a","b","c"],"tags":["d"])"),
       {.present = true, .words = {{.word = "z"}}, .tags = {"d"}}},
      {sentence(four_words + R"(,"words":null,"tags":["a","b","c"],"tags":null)"),
       {.present = true,
        .words = {{.word = "a"}, {.word = "b"}, {.word = "c"}},
        .words_cut = true,
        .tags = {"a", "b"},
        .tags_cut = true}},
      // A record that reappears after null starts out empty, its arrays too.
      {R"({"sentence":{"words":[{}],"tags":["t"]},"sentence":null,"sentence":{"text":"x"}})",
       {.present = true, .text = "x"}},
      {R"({"sentence":null})", {}},
  };
  for (const auto& c : cases) {
    SentenceRecord record;
    const Status status = record.decode(c.document);
    ASSERT_TRUE(status.ok()) << c.document << ": " << status.error().message;
    EXPECT_EQ(record.s, c.expected) << c.document;
  }
  SentenceRecord negative_zero;
  ASSERT_TRUE(negative_zero.decode(sentence(R"("words":[{"startTime":-0.0}])")).ok());
  ASSERT_EQ(negative_zero.s.words.size(), 1U);
  EXPECT_TRUE(std::signbit(negative_zero.s.words[0].start_time));
}

struct ArrayErrorCase {
  std::string document;
  std::string message_piece;  // a piece that the error text must contain
};

TEST(JsonReaderArrays, MalformedArraysAreErrors) {
  const ArrayErrorCase cases[] = {
      // Not an array where one is bound.
      {sentence(R"("words":{})"),
       R"(cannot decode object into field "sentence.words" of type array)"},
      {sentence(R"("words":"w")"),
       R"(cannot decode string into field "sentence.words" of type array)"},
      {sentence(R"("words":0)"),
       R"(cannot decode number into field "sentence.words" of type array)"},
      {sentence(R"("tags":true)"),
       R"(cannot decode boolean into field "sentence.tags" of type array)"},
      {sentence(R"("words":x)"), "looking for beginning of value"},
      // Elements of the wrong type, also past the cap.
      {sentence(R"("words":[1])"),
       R"(cannot decode number into field "sentence.words[0]" of type object)"},
      {sentence(R"("words":[{},[]])"),
       R"(cannot decode array into field "sentence.words[1]" of type object)"},
      {sentence(R"("words":[{},{},{},"w"])"), R"(field "sentence.words[3]" of type object)"},
      {sentence(R"("tags":[{}])"),
       R"(cannot decode object into field "sentence.tags[0]" of type string)"},
      {sentence(R"("tags":["a","b",7])"),
       R"(cannot decode number into field "sentence.tags[2]" of type string)"},
      // Fields of an element, named by their place.
      {sentence(R"("words":[{},{"word":1}])"),
       R"(cannot decode number into field "sentence.words[1].word" of type string)"},
      {sentence(R"("words":[{"startTime":"0.1"}])"),
       R"(field "sentence.words[0].startTime" of type number)"},
      {sentence(R"("words":[{"endTime":1e400}])"),
       R"(number 1e400 out of range for field "sentence.words[0].endTime")"},
      {sentence(R"("words":[{"endTime":-1e400}])"), "out of range"},
      {sentence(R"("words":[{"confidence":NaN}])"), "looking for beginning of value"},
      {sentence(R"("words":[{"confidence":-Infinity}])"), "in numeric literal"},
      // Broken syntax inside and between elements, also past the cap.
      {sentence(R"("words":[{"word":"a"},{"word":}])"), "looking for beginning of value"},
      {sentence(R"("words":[{"word":"a"])"), "after object key:value pair"},
      {sentence(R"("words":[{"word" "a"}])"), "after object key"},
      {sentence(R"("words":[{} {}])"), "after array element"},
      {sentence(R"("words":[{},])"), "looking for beginning of value"},
      {sentence(R"("words":[,])"), "looking for beginning of value"},
      {sentence(R"("words":[{},{},{},{"word":}])"), "looking for beginning of value"},
      {sentence(R"("words":[{},{},{},{}})"), "after array element"},
      {sentence(R"("tags":["a\q"])"), "in string escape code"},
      {sentence(R"("tags":["a",nul])"), "in literal null"},
      {R"({"sentence":{"words":[{"word":"a"})", "unexpected end of JSON input"},
      {R"({"sentence":{"words":[)", "unexpected end of JSON input"},
      {R"([{"word":"a"}])", "cannot decode array, the document must be an object"},
  };
  for (const auto& c : cases) {
    SentenceRecord record;
    const Status status = record.decode(c.document);
    ASSERT_FALSE(status.ok()) << c.document;
    EXPECT_NE(status.error().message.find(c.message_piece), std::string::npos)
        << c.document << " gave: " << status.error().message;
  }
}

// A bound array is a nesting level like any other, and so are its elements.
TEST(JsonReaderArrays, NestingLimitCountsBoundArrays) {
  // Levels: the document, sentence, words, the element; the rest are skipped arrays.
  const auto inner = static_cast<std::size_t>(kMaxDepth - 4);
  const auto document = [](std::size_t arrays) {
    return sentence(R"("words":[{"x":)" + std::string(arrays, '[') + std::string(arrays, ']') +
                    "}]");
  };
  SentenceRecord at_limit;
  const Status ok = at_limit.decode(document(inner));
  EXPECT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(at_limit.s.words.size(), 1U);
  SentenceRecord beyond;
  const Status too_deep = beyond.decode(document(inner + 1));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message, "nesting too deep");

  // Each closed array gives its level back: a key repeated past the limit is no nesting.
  std::string members = R"("words":[{}])";
  for (int i = 0; i < kMaxDepth; ++i) members += R"(,"words":[{"word":"w"},{}],"tags":[])";
  SentenceRecord repeated;
  const Status flat = repeated.decode(sentence(members));
  EXPECT_TRUE(flat.ok()) << flat.error().message;
  EXPECT_EQ(repeated.s.words.size(), 2U);
}

// Each proper prefix fails, and nothing past the given text is read (each prefix lives in a
// buffer of exactly its size, so a sanitizer build catches overreads).
TEST(JsonReaderArrays, EveryTruncationFailsWithinBounds) {
  const std::string full =
      sentence(R"("text":"t","words":[{"word":"\u4f60","startTime":0.1,"endTime":3e-1},null,{},)"
               R"({"confidence":0.5}],"tags":["a",null,"c"])");
  {
    SentenceRecord record;
    ASSERT_TRUE(record.decode(full).ok());
    EXPECT_TRUE(record.s.words_cut);
    EXPECT_TRUE(record.s.tags_cut);
  }
  for (std::size_t length = 0; length < full.size(); ++length) {
    const auto buffer = std::make_unique<char[]>(length == 0 ? 1 : length);
    std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length), buffer.get());
    SentenceRecord record;
    EXPECT_FALSE(record.decode(std::string_view(buffer.get(), length)).ok()) << length;
  }
}

// A caller that keeps the first elements without asking whether there were more.
TEST(JsonReaderArrays, CutFlagIsOptional) {
  std::vector<std::string> tags;
  std::vector<Word> words;
  RecordList list(words, [](Word& w) { return std::array<Binding, 1>{{{"word", &w.word}}}; });
  const Binding fields[] = {{"tags", StringArray{&tags, 1, nullptr}},
                            {"words", list.array(1, nullptr)}};
  ASSERT_TRUE(decode(R"({"tags":["a","b"],"words":[{"word":"x"},{"word":"y"}]})", fields).ok());
  EXPECT_EQ(tags, std::vector<std::string>{"a"});
  ASSERT_EQ(words.size(), 1U);
  EXPECT_EQ(words[0].word, "x");
}

}  // namespace
}  // namespace kestrova::json
