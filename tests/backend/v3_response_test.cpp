/*
 * Checks how one JSON line of a speech reply becomes a V3TTSResponse. The tests feed literal lines
 * to decodeV3TTSResponse and compare the fields, reusing one record over several lines where
 * leftovers matter and taking a fresh one for lines that must fail. Sentences get tests of their
 * own, since they arrive as text or as an object whose words are filtered and capped. The last
 * test covers how Usage prints through format.
 */
#include "backend/v3_response.h"

#include <gtest/gtest.h>

#include <optional>

namespace kestrova::backend {
namespace {

// Members left out of a case keep these defaults, so a case names only what differs from them.
// Designated initializers must follow this declaration order.
struct Expected {
  std::int64_t code = 0;
  std::string message{};
  std::string event{};
  std::int64_t sequence = 0;
  std::string data{};
  std::string sentence{};
  bool isFinal = false;
  // Empty means the record must hold no usage at all; 0 means a usage object came without its
  // count.
  std::optional<std::int64_t> textWords{};
};

struct DecodeCase {
  const char* name;
  std::string line;
  Expected expected;
};

TEST(DecodeV3TTSResponse, FillsTheFieldsOfAGoodLine) {
  const std::vector<DecodeCase> cases = {
      {"audio record",
       R"({"code":0,"data":"QUJD","message":"","reqid":"r-1","sequence":3})",
       {.sequence = 3, .data = "QUJD"}},
      {"end record with usage",
       R"({"code":20000000,"message":"ok","usage":{"text_words":12}})",
       {.code = 20000000, .message = "ok", .textWords = 12}},
      {"usage null", R"({"code":20000000,"usage":null})", {.code = 20000000}},
      {"usage without its count",
       R"({"code":20000000,"usage":{}})",
       {.code = 20000000, .textWords = 0}},
      {"usage then null: the last one wins", R"({"usage":{"text_words":4},"usage":null})", {}},
      {"keys in any case",
       R"({"CODE":55000001,"Message":"bad","Is_Final":true,"SEQUENCE":-2})",
       {.code = 55000001, .message = "bad", .sequence = -2, .isFinal = true}},
      {"sentence and text event",
       R"({"code":0,"event":"352","sentence":"{\"text\":\"hi\"}","sequence":1})",
       {.event = "352", .sequence = 1, .sentence = "{\"text\":\"hi\"}"}},
      {"unknown keys are skipped",
       R"({"pad":"xxxx","extra":{"a":[1,2]},"data":"QQ=="})",
       {.data = "QQ=="}},
      {"null fields stay empty", R"({"code":null,"data":null,"is_final":null})", {}},
      {"a line holding only null", "null", {}},
      {"surrounding white space", " \t{\"code\":7} ", {.code = 7}},
  };
  V3TTSResponse record;
  for (const auto& c : cases) {
    // Leftovers of the previous line must not leak into this one.
    record.data = "stale";
    // No case expects 99, so a usage kept from before shows up, both where none is expected and
    // where an empty object must give 0.
    record.usage = Usage{99};
    const Status s = decodeV3TTSResponse(c.line, record);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message;
    EXPECT_EQ(record.code, c.expected.code) << c.name;
    EXPECT_EQ(record.message, c.expected.message) << c.name;
    EXPECT_EQ(record.event, c.expected.event) << c.name;
    EXPECT_EQ(record.sequence, c.expected.sequence) << c.name;
    EXPECT_EQ(record.data, c.expected.data) << c.name;
    EXPECT_EQ(record.sentence, c.expected.sentence) << c.name;
    EXPECT_EQ(record.isFinal, c.expected.isFinal) << c.name;
    ASSERT_EQ(record.usage.has_value(), c.expected.textWords.has_value()) << c.name;
    if (record.usage) {
      EXPECT_EQ(record.usage->textWords, *c.expected.textWords) << c.name;
    }
  }
}

TEST(DecodeV3TTSResponse, RejectsValuesThatDoNotFitTheirField) {
  // A field takes only its own JSON type, and integers need plain digits: 1e3 is refused though
  // its value is whole, and 9223372036854775808 is one past the largest int64. Text after the
  // object and a top-level array fail too, whereas a bare null is accepted above.
  for (const char* line : {
           R"({"code":0,"event":352,"data":"QQ=="})",
           R"({"code":"0"})",
           R"({"code":1.5})",
           R"({"code":1e3})",
           R"({"sequence":9223372036854775808})",
           R"({"is_final":"yes"})",
           R"({"usage":{"text_words":"12"}})",
           R"({"usage":5})",
           R"({"data":"QQ=="} x)",
           "not json",
           "{",
           "  \"code\": 0,",
           "[]",
       }) {
    V3TTSResponse record;
    EXPECT_FALSE(decodeV3TTSResponse(line, record).ok()) << line;
  }
}

// The room bounds the words a record keeps; the words past it are still judged, so the counts
// and a malformed word do not depend on it.
TEST(DecodeV3TTSResponse, KeepsSentenceWordsUpToTheRoomAndChecksThemAll) {
  const std::string line =
      R"({"sentence":{"text":"t","words":[{"word":"a","startTime":0,"endTime":1},)"
      R"({"word":"b","startTime":1,"endTime":2},{"word":"c","startTime":2,"endTime":1}]}})";
  // Word c ends before it starts, so it is dropped and uses no room: room 2 holds a and b without
  // a cut, while room 1 loses b and reports one.
  const struct {
    std::size_t room;
    std::size_t kept;
    bool cut;
  } cases[] = {{3, 2, false}, {2, 2, false}, {1, 1, true}, {0, 0, true}};
  V3TTSResponse record;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    ASSERT_TRUE(decodeV3TTSResponse(line, record, c.room).ok());
    EXPECT_EQ(record.sentenceForm, SentenceForm::object);
    EXPECT_EQ(record.words.size(), c.kept);
    EXPECT_EQ(record.droppedWords, 1u);
    EXPECT_EQ(record.wordsCut, c.cut);
    // The object as the line spells it, read in place.
    EXPECT_EQ(record.sentenceJson, line.substr(12, line.size() - 13));
    // Equal pointers show that sentenceJson is a view into the caller's line, so the line must
    // outlive it. The opening brace, key and colon take 12 characters and the final brace one
    // more, hence size minus 13.
    EXPECT_EQ(record.sentenceJson.data(), line.data() + 12);
  }
  const std::string bad =
      R"({"sentence":{"words":[{"word":"a","startTime":0,"endTime":1},{"word":1}]}})";
  EXPECT_FALSE(decodeV3TTSResponse(bad, record, 0).ok());
}

// A repeated key leaves nothing of the sentence before it.
TEST(DecodeV3TTSResponse, TheLastSentenceWins) {
  V3TTSResponse record;
  ASSERT_TRUE(decodeV3TTSResponse(
                  R"({"sentence":{"text":"a","words":[{"word":"a","startTime":0,"endTime":1},)"
                  R"({"word":"z"}]},"Sentence":"b"})",
                  record)
                  .ok());
  EXPECT_EQ(record.sentenceForm, SentenceForm::text);
  EXPECT_EQ(record.sentence, "b");
  // sentenceJson keeps the quotes of the raw value, while sentence holds the decoded text.
  EXPECT_EQ(record.sentenceJson, R"("b")");
  EXPECT_TRUE(record.words.empty());
  EXPECT_EQ(record.droppedWords, 0u);
  ASSERT_TRUE(decodeV3TTSResponse(R"({"sentence":"b","sentence":{"words":[]}})", record).ok());
  EXPECT_EQ(record.sentenceForm, SentenceForm::object);
  EXPECT_EQ(record.sentence, "");
  // Unlike usage, a null sentence does not clear the value given earlier in the same line.
  ASSERT_TRUE(decodeV3TTSResponse(R"({"sentence":"b","sentence":null})", record).ok());
  EXPECT_EQ(record.sentenceForm, SentenceForm::text);
  EXPECT_EQ(record.sentence, "b");
}

TEST(UsageArg, PrintsPlainAndWithFieldNames) {
  const FormatArg arg = usageArg(Usage{12});
  EXPECT_EQ(format("usage: %+v", arg), "usage: &{TextWords:12}");
  EXPECT_EQ(format("usage: %v", arg), "usage: &{12}");
}

}  // namespace
}  // namespace kestrova::backend
