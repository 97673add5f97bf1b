// Word times in the simulator's sentence records: asked with audio_params.enable_timestamp
// (each sentence's record right after its audio) or enable_subtitle (each after a later audio
// record), checked against the audio that actually arrived.
#include <cmath>
#include <optional>
// GCC 12 reports a false maybe-uninitialized inside <regex> when sanitizers are on; the
// warning is silenced for that header only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include "tests/support/sim_exchange.h"
#include "tests/support/vendor_sim.h"
#include "tests/support/wav_readers.h"
#include "tests/tools/case_names.h"

namespace kestrova::testing::sim::word_times {
namespace {

namespace json = boost::json;

enum class Layout { kPerSentence, kLater };

// The valid request for `text`, with the members of `audio_members` (a JSON object) added to
// audio_params, and req_params.additions when `additions` is not empty.
RequestParts asking(const std::string& text, const std::string& audio_members,
                    const std::string& format = "wav", const std::string& additions = "") {
  RequestParts request = valid_request(text);
  json::value body = json::parse(request.body);
  json::object& params = body.at("req_params").as_object();
  json::object& audio = params.at("audio_params").as_object();
  const json::value members = json::parse(audio_members);
  for (const auto& member : members.as_object()) {
    audio[member.key()] = member.value();
  }
  audio["format"] = format;
  if (!additions.empty()) params["additions"] = additions;
  request.body = json::serialize(body);
  return request;
}

// The audio records of a stream as a client hears them: for every line, how many samples had
// arrived before it, and before the last audio record ahead of it.
struct Heard {
  std::vector<std::string> records;  // decoded data of the audio records, in order
  std::vector<std::int64_t> before;
  std::vector<std::int64_t> before_last_audio;
  std::int64_t samples = 0;
  std::uint32_t sample_rate = 0;
};

// `header_per_record`: every WAV record has a header of its own; else a WAV's records are
// cuts of one file. pcm has no header at all.
std::optional<Heard> hear(const std::vector<Line>& lines, const std::string& format,
                          bool header_per_record) {
  Heard heard;
  std::int64_t received = 0;  // bytes of audio
  std::int64_t payload = 0;   // of them, sample bytes
  std::int64_t at_last_audio = 0;
  for (const Line& line : lines) {
    heard.before.push_back(payload / 2);
    heard.before_last_audio.push_back(at_last_audio);
    if (line.kind != 'A') continue;
    at_last_audio = payload / 2;
    heard.records.push_back(line.audio);
    received += static_cast<std::int64_t>(line.audio.size());
    if (format == "pcm") {
      payload = received;
    } else if (header_per_record) {
      payload += static_cast<std::int64_t>(line.audio.size()) - 44;
    } else {
      payload = std::max<std::int64_t>(0, received - 44);
    }
  }
  heard.samples = payload / 2;
  if (format == "pcm") {
    heard.sample_rate = 24000;
  } else if (header_per_record) {
    const auto wav = wav_of_records(lines);
    if (!wav) return std::nullopt;
    heard.sample_rate = wav_facts(*wav)->sample_rate;
  } else {
    const auto facts = wav_facts(joined_audio(lines));
    if (!facts) return std::nullopt;
    heard.sample_rate = facts->sample_rate;
  }
  return heard;
}

double seconds(std::int64_t samples, std::uint32_t sample_rate) {
  return static_cast<double>(samples) / sample_rate;
}

struct TimedCase {
  std::string label;
  std::string text;
  std::string members;  // added to audio_params
  Layout layout;
  std::string pattern;  // of the line kinds (see Line); empty: not pinned
  std::vector<std::string> sentences;
  std::vector<std::vector<std::string>> words;
  std::string format = "wav";
  bool header_per_record = true;
  std::string additions = "";
};

const std::vector<std::string> kEnglish = {"Hello there.", "How are you?", "Fine!"};
const std::vector<std::vector<std::string>> kEnglishWords = {
    {"Hello", "there."}, {"How", "are", "you?"}, {"Fine!"}};
const std::vector<std::string> kChinese = {"你好，世界。", "今天天气很好！"};
const std::vector<std::vector<std::string>> kChineseWords = {
    {"你", "好，", "世", "界。"}, {"今", "天", "天", "气", "很", "好！"}};

// Sends the case, and the same request without the members, and checks the timed stream
// against the audio it carries.
void expect_timed_stream(int port, const TimedCase& c) {
  const RequestParts request = asking(c.text, c.members, c.format, c.additions);
  const Exchange answer = send(port, request);
  ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto lines = split_lines(answer.body);
  const std::string kind_text = kinds(lines);
  ASSERT_TRUE(std::regex_match(kind_text, std::regex(c.pattern.empty() ? "[AS]+E" : c.pattern)))
      << kind_text;
  const auto heard = hear(lines, c.format, c.header_per_record);
  ASSERT_TRUE(heard) << "the audio records are no WAV";

  // Asking changes no audio byte and no audio record.
  const auto plain_lines =
      split_lines(send(port, asking(c.text, "{}", c.format, c.additions)).body);
  const auto plain = hear(plain_lines, c.format, c.header_per_record);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(heard->records == plain->records)
      << heard->records.size() << " audio records against " << plain->records.size();

  const double duration = seconds(heard->samples, heard->sample_rate);
  std::size_t sentence = 0;
  std::int64_t last_sequence = 0;
  double last_end = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (const auto* sequence = line.record.if_contains("sequence")) {
      EXPECT_GT(sequence->as_int64(), last_sequence) << "line " << i;
      last_sequence = sequence->as_int64();
    }
    if (line.kind != 'S') continue;
    SCOPED_TRACE("sentence record on line " + std::to_string(i));
    ASSERT_LT(sentence, c.sentences.size());
    const json::object& record = line.record;
    EXPECT_EQ(record.at("message"), "");
    EXPECT_TRUE(record.at("data").is_null());
    EXPECT_EQ(record.at("reqid"), request.request_id.c_str());
    EXPECT_FALSE(record.contains("event"));
    ASSERT_TRUE(record.at("sentence").is_object()) << line.text;
    const json::object& body = record.at("sentence").as_object();
    EXPECT_EQ(body.at("text"), c.sentences[sentence].c_str());
    EXPECT_TRUE(body.at("phonemes").as_array().empty());

    std::vector<std::string> words;
    for (const auto& item : body.at("words").as_array()) {
      const json::object& word = item.as_object();
      words.emplace_back(word.at("word").as_string());
      // Written with a fraction, so that a reader that takes a double gets one.
      ASSERT_TRUE(word.at("startTime").is_double()) << json::serialize(word);
      ASSERT_TRUE(word.at("endTime").is_double()) << json::serialize(word);
      const double start = word.at("startTime").as_double();
      const double end = word.at("endTime").as_double();
      EXPECT_GE(start, last_end) << words.back();
      EXPECT_GE(end, start) << words.back();
      EXPECT_GT(word.at("confidence").to_number<double>(), 0.0);
      last_end = end;
    }
    EXPECT_EQ(words, c.words[sentence]);

    // Times are in whole milliseconds, so a sentence may end up to 1 ms before its last
    // sample does.
    const double rate = heard->sample_rate;
    const double heard_before = heard->before[i] / rate;
    const double heard_before_last_audio = heard->before_last_audio[i] / rate;
    EXPECT_GE(heard_before + 1e-9, last_end) << "the record came before its sentence's audio";
    const bool last_sentence = sentence + 1 == c.sentences.size();
    if (last_sentence) {
      EXPECT_EQ(heard->before[i], heard->samples) << "the last record came before the audio ended";
      EXPECT_EQ(lines[i + 1].kind, 'E');
    } else if (c.layout == Layout::kPerSentence) {
      EXPECT_LT(heard_before_last_audio, last_end + 0.001)
          << "the record did not follow the audio record that ended its sentence";
    } else if (heard->before[i] < heard->samples) {
      EXPECT_GE(heard_before_last_audio + 1e-9, last_end)
          << "no audio record came between its sentence's end and the record";
    }
    ++sentence;
  }
  EXPECT_EQ(sentence, c.sentences.size());
  EXPECT_LE(last_end, duration + 1e-9);
  EXPECT_GE(last_end, duration - 0.001) << "the words do not fill the audio";
}

const std::vector<TimedCase>& timed_cases() {
  // Tone: 60 ms a character at 24000 Hz, so the 31 characters of the English text make 44640
  // samples, 12 records of 4000 (chunk=8000); its sentences end at samples 18471 and 36943.
  // The Chinese text makes 18720 samples, 5 records; its first sentence ends at 8640.
  static const std::string english = "[sim:ok chunk=8000] Hello there. How are you? Fine!";
  static const std::string chinese = "[sim:ok chunk=8000] 你好，世界。今天天气很好！";
  static const std::vector<TimedCase> cases = {
      {"english per sentence", english, R"({"enable_timestamp":true})", Layout::kPerSentence,
       "A{5}SA{5}SA{2}SE", kEnglish, kEnglishWords},
      {"english later", english, R"({"enable_subtitle":true})", Layout::kLater, "A{6}SA{5}SASE",
       kEnglish, kEnglishWords},
      {"both asked is later", english, R"({"enable_timestamp":true,"enable_subtitle":true})",
       Layout::kLater, "A{6}SA{5}SASE", kEnglish, kEnglishWords},
      {"subtitle false is per sentence", english,
       R"({"enable_timestamp":true,"enable_subtitle":false})", Layout::kPerSentence,
       "A{5}SA{5}SA{2}SE", kEnglish, kEnglishWords},
      {"chinese per sentence", chinese, R"({"enable_timestamp":true})", Layout::kPerSentence,
       "A{3}SA{2}SE", kChinese, kChineseWords},
      {"chinese later", chinese, R"({"enable_subtitle":true})", Layout::kLater, "A{4}SASE",
       kChinese, kChineseWords},
      {"one record per sentence",
       "hi",
       R"({"enable_timestamp":true})",
       Layout::kPerSentence,
       "ASE",
       {"hi"},
       {{"hi"}}},
      {"one record later",
       "hi",
       R"({"enable_subtitle":true})",
       Layout::kLater,
       "ASE",
       {"hi"},
       {{"hi"}}},
      // Punctuation stays with the word before it, an opening mark with the word after it.
      {"marks",
       "[sim:ok chunk=8000] 他说“你好”。He said (quietly) \"no\".",
       R"({"enable_timestamp":true})",
       Layout::kPerSentence,
       "",
       {"他说“你好”。", "He said (quietly) \"no\"."},
       {{"他", "说", "“你", "好”。"}, {"He", "said", "(quietly)", "\"no\"."}}},
      {"pcm", english, R"({"enable_timestamp":true})", Layout::kPerSentence, "A{5}SA{5}SA{2}SE",
       kEnglish, kEnglishWords, "pcm", false},
      // The header of the one WAV takes 22 samples from the cuts: the second ends at sample
      // 18450, before the first sentence does (18471), which the third cut ends.
      {"one header", "[sim:ok chunk=18472 headers=once] Hello there. How are you? Fine!",
       R"({"enable_timestamp":true})", Layout::kPerSentence, "A{3}SA{2}SSE", kEnglish,
       kEnglishWords, "wav", false},
      // A style makes the tone 90 ms a character: 66960 samples in 17 records, sentences ending
      // at 27706 and 55413. Times that followed the text instead of the audio would show here.
      {"styled, slower", english, R"({"enable_timestamp":true})", Layout::kPerSentence,
       "A{7}SA{7}SA{3}SE", kEnglish, kEnglishWords, "wav", true, R"({"context_texts":["calm"]})"},
  };
  return cases;
}

using SimWordTimesTest = SharedToneSimTest<TimedCase>;

TEST_P(SimWordTimesTest, SentenceRecordsFollowTheirAudio) {
  expect_timed_stream(sim_->port(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Layouts, SimWordTimesTest, ::testing::ValuesIn(timed_cases()),
                         LabelName());

// espeak-ng speaks at 22050 Hz and at a length no text foretells; as pcm its samples are
// resampled to 24000 Hz, and the times follow them.
TEST(SimWordTimesSpeech, EspeakSpeechCarriesWordTimesOverItsOwnLength) {
  if (find_program("espeak-ng").empty()) GTEST_SKIP() << "espeak-ng missing";
  VendorSim sim(VendorSimOptions{.speech = "espeak"});
  const std::string text = "[sim:ok chunk=4000] Hello there. How are you? Fine!";
  const std::string per_sentence = R"({"enable_timestamp":true})";
  const std::string later = R"({"enable_subtitle":true})";
  const std::vector<TimedCase> cases = {
      {"wav per sentence", text, per_sentence, Layout::kPerSentence, "", kEnglish, kEnglishWords},
      {"wav later", text, later, Layout::kLater, "", kEnglish, kEnglishWords},
      {"pcm later", text, later, Layout::kLater, "", kEnglish, kEnglishWords, "pcm", false},
  };
  for (const TimedCase& c : cases) {
    SCOPED_TRACE(c.label);
    expect_timed_stream(sim.port(), c);
  }
}

// Without a true member the stream is the one the simulator always sent: one sentence record
// in string form after the audio.
TEST(SimWordTimesOff, NotAskingLeavesTheStreamByteForByte) {
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  const std::string text = "[sim:ok chunk=8000] Hello there. How are you? Fine!";
  const std::string request_id = fresh_request_id();
  const auto body_for = [&](const std::string& members) {
    RequestParts request = asking(text, members);
    request.request_id = request_id;
    set_header(request, "X-Api-Request-Id", request_id);
    const Exchange answer = send(sim.port(), request);
    EXPECT_EQ(answer.status, 200) << members << ": " << answer.body;
    return answer.body;
  };
  const std::string plain = body_for("{}");
  const auto lines = split_lines(plain);
  ASSERT_EQ(kinds(lines), std::string(12, 'A') + "SE");
  EXPECT_EQ(lines[12].record.at("sentence"), R"({"text":"Hello there. How are you? Fine!"})");
  for (const std::string members : {R"({"enable_timestamp":false})", R"({"enable_subtitle":false})",
                                    R"({"enable_subtitle":false,"enable_timestamp":false})"}) {
    EXPECT_EQ(body_for(members), plain) << members;
  }
}

// The scenarios that carry the normal stream carry its timed sentence records at the same
// places among the audio; data_and_sentence keeps its one record with a string sentence.
TEST(SimWordTimesScenarios, ScenariosOfTheNormalStreamPlaceTheRecordsAlike) {
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  // The first sentence ends in the first record (sample 4590 of 6000), where stall and
  // long_line send that record apart from the rest.
  const std::string spoken = "Hi. How are you doing today? Fine!";
  // The audio and sentence records before the end record, and the sentences they carry.
  const auto records_of = [](const std::vector<Line>& lines) {
    std::pair<std::string, std::vector<std::string>> out;
    for (const Line& line : lines) {
      if (line.kind == 'E') break;
      if (line.kind != 'A' && line.kind != 'S') continue;
      out.first += line.kind;
      if (line.kind == 'S') out.second.push_back(json::serialize(line.record.at("sentence")));
    }
    return out;
  };
  struct Row {
    std::string prefix;
    bool crlf = false;
  };
  const std::vector<Row> rows = {
      {"[sim:crlf chunk=12000]", true},        {"[sim:blank_lines chunk=12000]"},
      {"[sim:stall ms=1 chunk=12000]"},        {"[sim:long_line bytes=20000 chunk=12000]"},
      {"[sim:header_delay ms=1 chunk=12000]"}, {"[sim:after_end chunk=12000]"},
      {"[sim:undecodable chunk=12000]"},
  };
  for (const std::string members :
       {R"({"enable_timestamp":true})", R"({"enable_subtitle":true})"}) {
    SCOPED_TRACE(members);
    const auto normal = records_of(
        split_lines(send(sim.port(), asking("[sim:ok chunk=12000] " + spoken, members)).body));
    ASSERT_EQ(normal.second.size(), 3u) << normal.first;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.prefix);
      const Exchange answer = send(sim.port(), asking(row.prefix + " " + spoken, members));
      ASSERT_EQ(answer.status, 200) << answer.body;
      const auto lines = split_lines(answer.body);
      EXPECT_EQ(records_of(lines), normal) << kinds(lines);
      for (const Line& line : lines) {
        if (line.kind == 'S') {
          EXPECT_EQ(line.crlf, row.crlf) << line.text;
        }
      }
    }
    const auto both =
        split_lines(send(sim.port(), asking("[sim:data_and_sentence] " + spoken, members)).body);
    ASSERT_EQ(kinds(both), "DE");
    EXPECT_EQ(both[0].record.at("sentence"), R"({"text":"Hi. How are you doing today? Fine!"})");
  }
}

}  // namespace
}  // namespace kestrova::testing::sim::word_times
