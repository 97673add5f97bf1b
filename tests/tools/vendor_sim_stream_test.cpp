// The byte streams that each simulator scenario produces, fetched raw over TLS.
#include <filesystem>
#include <fstream>
#include <functional>
// GCC 12 reports a false maybe-uninitialized inside <regex> when sanitizers are on; the
// warning is silenced for that header only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/sim_exchange.h"
#include "tests/support/vendor_sim.h"
#include "tests/support/wav_readers.h"
#include "tests/tools/case_names.h"

namespace kestrova::testing::sim {
namespace {

using std::chrono::milliseconds;

// One scenario and what its answer must look like. `pattern` has to match the whole string of line
// kinds, one character for each line, and the remaining members adjust the checks that
// SimStreamTest makes after that.
struct StreamCase {
  std::string label;
  std::string text;
  std::string
      pattern;  // regular expression over the line kinds (see Line in tests/support/sim_exchange.h)
  bool whole_wav = true;  // the audio before the end record is one complete WAV
  // How: every audio record a whole WAV of its own (the vendor's layout, the default), or the
  // records are cuts of one WAV (headers=once, and perf).
  bool header_per_record = true;
  // Every line except those of kind 'R' is compared with this value, so a stray line ending of the
  // other sort fails the case.
  bool crlf = false;
  // A lower bound on the whole transfer. Three perf records with delay_ms=100 are given 200 ms,
  // for the two gaps between them.
  milliseconds at_least{0};
  CURLcode transfer = CURLE_OK;
  // Runs last, after the pattern has matched, so a check may index lines that its pattern
  // guarantees without testing the size.
  std::function<void(const std::vector<Line>&)> check = nullptr;
};

// A null `expected` demands that the end record has no usage member at all, while the text "null"
// demands the member with a JSON null in it.
void expect_usage(const std::vector<Line>& lines, const char* expected) {
  const auto& end = lines.back().record;
  const auto* usage = end.if_contains("usage");
  if (expected == nullptr) {
    EXPECT_EQ(usage, nullptr);
  } else {
    // Ends only this helper, which is enough to keep the null pointer from being dereferenced in
    // the next statement.
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(boost::json::serialize(*usage), expected);
  }
}

// As in other parameterized tables, the labels must remain distinct after LabelName has turned
// spaces and punctuation into '_'.
const std::vector<StreamCase>& stream_cases() {
  static const std::vector<StreamCase> cases = {
      {.label = "plain text is ok", .text = "hello there", .pattern = "A+SE"},
      {.label = "ok with small chunks",
       .text = "[sim:ok chunk=1000] hello there",
       .pattern = "A{10,}SE",
       .check =
           [](const std::vector<Line>& lines) {
             // Goes on only while the following line is audio too, which leaves out the last audio
             // record: it carries the remainder and may be shorter than the chunk.
             for (std::size_t i = 0; i + 1 < lines.size() && lines[i + 1].kind == 'A'; ++i) {
               // chunk= counts audio bytes only; the 44-byte WAV header that every record has in
               // this layout comes on top.
               EXPECT_EQ(lines[i].audio.size(), 44u + 1000u) << "line " << i;
             }
           }},
      {.label = "ok with one header",
       .text = "[sim:ok chunk=1000 headers=once] hello there",
       .pattern = "A{10,}SE",
       .header_per_record = false,
       .check =
           [](const std::vector<Line>& lines) {
             for (std::size_t i = 0; i + 1 < lines.size() && lines[i + 1].kind == 'A'; ++i) {
               // No 44 bytes are added here, not even for the first record: the single header is
               // part of the WAV being cut and lies within the first 1000 bytes.
               EXPECT_EQ(lines[i].audio.size(), 1000u) << "line " << i;
             }
           }},
      {.label = "fail after audio with one header",
       .text = "[sim:fail_after_audio headers=once] hello",
       .pattern = "AAF",
       .whole_wav = true,
       .header_per_record = false},
      {.label = "crlf", .text = "[sim:crlf chunk=4000] hello", .pattern = "A+SE", .crlf = true},
      {.label = "blank lines",
       .text = "[sim:blank_lines chunk=4000] hello",
       .pattern = "A(_RNA)*_RNS_RNE"},
      {.label = "fail after audio",
       .text = "[sim:fail_after_audio message=\"it broke\"] hello",
       .pattern = "AAF",
       .check =
           [](const std::vector<Line>& lines) {
             EXPECT_EQ(lines.back().record.at("message"), "it broke");
             EXPECT_EQ(lines.back().record.at("code"), 55000001);
           }},
      {.label = "undecodable only",
       .text = "[sim:undecodable audio=0] hello",
       .pattern = "X{8}V",
       .whole_wav = false},
      {.label = "undecodable then audio",
       .text = "[sim:undecodable] hello",
       .pattern = "X{8}VA+SE"},
      {.label = "bad base64 without padding",
       .text = "[sim:bad_base64 variant=nopad] hello",
       .pattern = "ABE",
       .whole_wav = false,
       .check =
           [](const std::vector<Line>& lines) {
             const std::string data(lines[1].record.at("data").as_string());
             // Base64 text with its padding has a length divisible by 4, so a remainder shows that
             // the padding is gone.
             EXPECT_NE(data.size() % 4, 0u);
             // Putting the padding back must make the text decodable, so nothing else is wrong
             // with it. A length of 10 gets 4 - 2 = 2 signs; the outer % 4 turns 4 into 0 for a
             // length that already fits.
             EXPECT_TRUE(decode_base64(data + std::string((4 - data.size() % 4) % 4, '=')));
           }},
      {.label = "bad base64 url-safe",
       .text = "[sim:bad_base64 variant=urlsafe] hello",
       .pattern = "ABE",
       .whole_wav = false,
       .check =
           [](const std::vector<Line>& lines) {
             const std::string data(lines[1].record.at("data").as_string());
             // The URL-safe alphabet writes '-' and '_' for '+' and '/'. Both are required, so
             // that a decoder under test meets both substitutions.
             EXPECT_NE(data.find('-'), std::string::npos);
             EXPECT_NE(data.find('_'), std::string::npos);
           }},
      {.label = "long line",
       .text = "[sim:long_line bytes=1048576] hello",
       .pattern = "A+SE",
       .check =
           [](const std::vector<Line>& lines) {
             // bytes= sets the length of the whole line and not of its audio; the "pad" member
             // makes up the difference.
             EXPECT_EQ(lines.front().text.size(), 1048576u);
             EXPECT_TRUE(lines.front().record.contains("pad"));
           }},
      {.label = "long line, short",
       .text = "[sim:long_line bytes=300 chunk=100] hello",
       .pattern = "A+SE",
       .check = [](const std::vector<Line>& lines) { EXPECT_EQ(lines.front().text.size(), 300u); }},
      {.label = "after end", .text = "[sim:after_end] hello", .pattern = "A+SEAAFX"},
      {.label = "no end", .text = "[sim:no_end chunk=4000] hello", .pattern = "A+"},
      {.label = "no audio", .text = "[sim:no_audio] hello", .pattern = "E", .whole_wav = false},
      {.label = "empty", .text = "[sim:empty] hello", .pattern = "", .whole_wav = false},
      {.label = "end with usage null",
       .text = "[sim:end_variants usage=null] hello",
       .pattern = "A+E",
       .check =
           [](const std::vector<Line>& lines) {
             expect_usage(lines, "null");
             // This end record carries data of its own, which a client that looks only at the code
             // would miss.
             EXPECT_EQ(decode_base64(std::string(lines.back().record.at("data").as_string())),
                       "EXTRA");
           }},
      {.label = "end without usage",
       .text = "[sim:end_variants usage=absent] hello",
       .pattern = "A+E",
       .check = [](const std::vector<Line>& lines) { expect_usage(lines, nullptr); }},
      {.label = "end with usage 12",
       .text = "[sim:end_variants usage=12] hello",
       .pattern = "A+E",
       .check =
           [](const std::vector<Line>& lines) { expect_usage(lines, R"({"text_words":12})"); }},
      {.label = "data and sentence", .text = "[sim:data_and_sentence] hello", .pattern = "DE"},
      {.label = "header delay",
       .text = "[sim:header_delay ms=300] hello",
       .pattern = "A+SE",
       .at_least = milliseconds(300)},
      {.label = "stall",
       .text = "[sim:stall ms=300 chunk=4000] hello",
       .pattern = "AA+SE",
       .at_least = milliseconds(300)},
      {.label = "perf",
       .text = "[sim:perf chunks=5 size=100]",
       .pattern = "A{5}E",
       .header_per_record = false,
       .check =
           [](const std::vector<Line>& lines) {
             for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(lines[i].audio.size(), 100u);
           }},
      {.label = "perf with delays",
       .text = "[sim:perf chunks=3 size=64 delay_ms=100]",
       .pattern = "AAAE",
       .header_per_record = false,
       .at_least = milliseconds(200)},
      {.label = "abrupt close",
       .text = "[sim:abrupt_close] hello",
       .pattern = "A",
       .whole_wav = false,
       .transfer = CURLE_PARTIAL_FILE},
  };
  return cases;
}

using SimStreamTest = SharedToneSimTest<StreamCase>;

TEST_P(SimStreamTest, LinesAreAsTheScenarioSays) {
  const StreamCase& c = GetParam();
  const RequestParts request = valid_request(c.text);
  const Exchange answer = send(sim_->port(), request);
  // Compared with the code of the case rather than with CURLE_OK, because an abrupt close must
  // break the transfer. The bytes received until then are still examined below.
  ASSERT_EQ(answer.code, c.transfer) << curl_easy_strerror(answer.code);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.headers.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(answer.headers.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_GE(answer.elapsed, c.at_least);

  const auto lines = split_lines(answer.body);
  const std::string kind_text = kinds(lines);
  // regex_match() requires the whole string to fit, so an extra line at either end fails. The test
  // stops here on a mismatch, since the later checks rely on the layout.
  ASSERT_TRUE(std::regex_match(kind_text, std::regex(c.pattern))) << kind_text;

  // Starting from 0 and comparing strictly, the first number must be at least 1 and each later one
  // larger than the one before. Gaps are allowed.
  std::int64_t last_sequence = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (line.kind != 'R') {
      EXPECT_EQ(line.crlf, c.crlf) << "line " << i;
    }
    // A line without members in its record has nothing for the following checks to look up.
    if (line.record.empty()) continue;
    if (line.kind != 'V') {
      EXPECT_FALSE(line.record.contains("event")) << line.text.substr(0, 80);
    }
    if (line.kind == 'A' || line.kind == 'B') {
      EXPECT_EQ(line.record.at("reqid"), request.request_id.c_str());
    }
    // Lines of kind 'V' are left out, so their numbers neither have to fit into the order nor move
    // it on.
    if (const auto* sequence = line.record.if_contains("sequence"); sequence && line.kind != 'V') {
      EXPECT_GT(sequence->as_int64(), last_sequence) << "line " << i;
      last_sequence = sequence->as_int64();
    }
  }
  // With a header in each record, every record has to be complete by itself. With a single header
  // only the joined bytes can be, so they are parsed as one file. Cases without `whole_wav` skip
  // both.
  if (c.whole_wav && c.header_per_record) {
    ASSERT_TRUE(wav_of_records(lines)) << "an audio record is no complete WAV of its own";
  } else if (c.whole_wav) {
    const std::string audio = joined_audio(lines);
    const auto facts = wav_facts(audio);
    ASSERT_TRUE(facts) << "joined audio of " << audio.size() << " bytes is no complete WAV";
  }
  if (c.check) c.check(lines);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SimStreamTest, ::testing::ValuesIn(stream_cases()),
                         LabelName());

TEST(SimStreamStatus, StatusScenarioAnswersWithAPlainBody) {
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  // 201 is a success code, which shows that the scenario gives the plain body for whatever code it
  // is asked for and not just for errors.
  for (const int code : {201, 500}) {
    const Exchange answer =
        send(sim.port(), valid_request("[sim:status code=" + std::to_string(code) + "] x"));
    ASSERT_EQ(answer.code, CURLE_OK);
    EXPECT_EQ(answer.status, code);
    EXPECT_EQ(answer.body, "simulated status " + std::to_string(code));
    // The length is known in advance here, so the answer carries Content-Length, where the record
    // streams are chunked.
    EXPECT_NE(answer.headers.find("Content-Length: "), std::string::npos);
    EXPECT_EQ(answer.headers.find("Transfer-Encoding"), std::string::npos);
  }
}

TEST(SimStreamTone, ToneLastsSixtyMillisecondsPerCharacter) {
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  // The second text is six bytes of UTF-8 but two characters, so a duration counted in bytes would
  // come out three times too long.
  for (const std::string text : {"hello", "你好"}) {
    const auto lines = split_lines(send(sim.port(), valid_request(text)).body);
    const auto wav = wav_of_records(lines);
    ASSERT_TRUE(wav);
    const auto facts = wav_facts(*wav);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->sample_rate, 24000u);
    const std::size_t characters = text == "hello" ? 5 : 2;
    // Samples are two bytes: 5 characters give 5 * 24000 * 60 / 1000 * 2 = 14400 bytes, and 2
    // characters give 5760.
    EXPECT_EQ(facts->data_bytes, characters * 24000 * 60 / 1000 * 2) << text;
  }
}

// --wav-headers once makes the records cuts of one WAV for every scenario that does not say
// otherwise; a scenario's headers= still wins.
TEST(SimStreamHeaders, CommandLineChoosesTheLayout) {
  VendorSim sim(VendorSimOptions{.speech = "tone", .wav_headers = "once"});
  const auto once = split_lines(send(sim.port(), valid_request("[sim:ok chunk=500] hello")).body);
  const auto facts = wav_facts(joined_audio(once));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->data_bytes, 5u * 24000 * 60 / 1000 * 2);
  const auto each =
      split_lines(send(sim.port(), valid_request("[sim:ok chunk=500 headers=each] hello")).body);
  const auto joined = wav_of_records(each);
  ASSERT_TRUE(joined);
  // Both requests speak the same text, so the records with headers of their own must merge into
  // exactly the bytes of the single WAV, header included.
  EXPECT_EQ(*joined, joined_audio(once));
  const Exchange bad = send(sim.port(), valid_request("[sim:ok headers=twice] hello"));
  // An unknown layout name is refused rather than replaced by the command-line default.
  EXPECT_EQ(bad.status, 400);
}

// espeak-ng's speech, joined from small chunks, is one WAV that sox accepts as it is.
TEST(SimStreamSpeech, EspeakSpeechJoinsIntoAWavThatSoxAccepts) {
  const std::string soxi_path = find_program("soxi");
  if (find_program("espeak-ng").empty() || soxi_path.empty()) {
    GTEST_SKIP() << "espeak-ng or soxi missing";
  }
  VendorSim sim(VendorSimOptions{.speech = "espeak"});
  // 777 is odd, so cuts fall between the two bytes of a sample. The joined audio is right only if
  // the pieces are put together byte by byte, with no rounding to whole samples.
  const auto first = split_lines(
      send(sim.port(), valid_request("[sim:ok chunk=777 headers=once] Hello world one")).body);
  const auto second = split_lines(
      send(sim.port(), valid_request("[sim:ok chunk=777 headers=once] Goodbye my friend")).body);
  const std::string audio = joined_audio(first);
  const auto facts = wav_facts(audio);
  ASSERT_TRUE(facts) << audio.size();
  // A tone would be the same for two texts of one length; speech is not.
  EXPECT_NE(audio, joined_audio(second));
  // One second of 16-bit mono is sample_rate * 2 bytes, and half of that is the least accepted.
  EXPECT_GT(facts->data_bytes, facts->sample_rate * 2 / 2) << "less than half a second";

  const auto path = std::filesystem::temp_directory_path() /
                    ("vendor_sim_speech_" + std::to_string(::getpid()) + ".wav");
  // The stream closes at the end of this statement, so soxi finds the complete file.
  std::ofstream(path, std::ios::binary) << audio;
  Process soxi({soxi_path, path.string()}, base_environment());
  EXPECT_EQ(soxi.wait_exit(std::chrono::seconds(10)), 0) << soxi.stderr_text();
  Process samples({soxi_path, "-s", path.string()}, base_environment());
  EXPECT_EQ(samples.wait_exit(std::chrono::seconds(10)), 0);
  // Two bytes make one mono sample, so the count that soxi takes from the file must equal half the
  // data size.
  EXPECT_EQ(std::stoul(samples.stdout_text()), facts->data_bytes / 2);
  EXPECT_NE(soxi.stdout_text().find("Sample Rate    : " + std::to_string(facts->sample_rate)),
            std::string::npos)
      << soxi.stdout_text();
  // From the creation of the file on, the checks are EXPECT ones, which do not return, so a failed
  // check does not skip the removal.
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kestrova::testing::sim
