// The texts that carry word times: the caption event, the WebVTT and SRT cues and the captioned
// reply's JSON, each read back by an independent reader (Boost.JSON, a cue grammar) rather
// than compared with a copy of the code's own output.
#include "speech/captions.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "backend/base64.h"

namespace kestrova::speech {
namespace {

backend::SentenceMarks sentence(std::string text, std::vector<backend::WordMark> words) {
  backend::SentenceMarks marks;
  marks.text = std::move(text);
  marks.words = std::move(words);
  return marks;
}

// Two sentences with times, one without (a vendor that sent none for it), and one whose text
// holds what would break a cue: markup, an arrow and a line break.
std::vector<backend::SentenceMarks> fixture() {
  return {
      sentence("Hello world.", {{"Hello", 0.05, 0.42}, {"world", 0.5, 0.9}}),
      sentence("Unseen.", {}),
      sentence("a <b> & c --> d\nnext", {{"a", 3599.9995, 3600.25}, {"next", 3600.3, 3723.0456}}),
  };
}

// The audio's side of a caption track, which these tests do not look at.
struct NoAudio final : backend::SynthesisSink {
  Status onAudio(backend::AudioPiece&) override { return {}; }
};

TEST(CaptionEvent, IsOneEventWithTheTypeFirstAndTheWordsTimes) {
  const std::string event = captionEvent(fixture()[0]);
  ASSERT_EQ(event.substr(0, 6), "data: ");
  ASSERT_EQ(event.substr(event.size() - 2), "\n\n");
  EXPECT_EQ(event.find('\n'), event.size() - 2);  // one line: a line break would end the event
  EXPECT_EQ(event.find(R"(data: {"type":"speech.caption",)"), 0u);
  const boost::json::value v = boost::json::parse(event.substr(6, event.size() - 8));
  EXPECT_EQ(v.at("text").as_string(), "Hello world.");
  const auto& words = v.at("words").as_array();
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1].at("word").as_string(), "world");
  EXPECT_DOUBLE_EQ(words[0].at("start").to_number<double>(), 0.05);
  EXPECT_DOUBLE_EQ(words[1].at("end").to_number<double>(), 0.9);
  EXPECT_TRUE(boost::json::parse(captionEvent(sentence("x\ny", {})).substr(6)).is_object());
}

TEST(CaptionCues, FollowTheirGrammarAndSkipSentencesWithoutTimes) {
  struct Case {
    CaptionFormat format;
    std::string expected;
    std::string grammar;  // what a file of such cues is, cue by cue
  };
  const std::string time = R"(\d{2,}:\d{2}:\d{2})";
  // The third sentence runs from 3599.9995 s (rounded to 01:00:00.000) to 3723.0456 s.
  const std::vector<Case> cases = {
      {CaptionFormat::vtt,
       "WEBVTT\n\n"
       "00:00:00.050 --> 00:00:00.900\nHello world.\n\n"
       "01:00:00.000 --> 01:02:03.046\na &lt;b&gt; &amp; c --&gt; d next\n\n",
       "WEBVTT\n\n(" + time + R"(\.\d{3} --> )" + time + R"(\.\d{3}\n[^\n]+\n\n)+)"},
      {CaptionFormat::srt,
       "1\n00:00:00,050 --> 00:00:00,900\nHello world.\n\n"
       "2\n01:00:00,000 --> 01:02:03,046\na <b> & c --> d next\n\n",
       R"((\d+\n)" + time + R"(,\d{3} --> )" + time + R"(,\d{3}\n[^\n]+\n\n)+)"},
      {CaptionFormat::none, "", ""},
  };
  for (const auto& c : cases) {
    const std::string cues = captionCues(fixture(), c.format);
    EXPECT_EQ(cues, c.expected);
    EXPECT_TRUE(std::regex_match(cues, std::regex(c.grammar))) << cues;
  }
}

TEST(CaptionFormats, AreVttSrtOrNone) {
  EXPECT_EQ(parseCaptionFormat(""), CaptionFormat::none);
  EXPECT_EQ(parseCaptionFormat("vtt"), CaptionFormat::vtt);
  EXPECT_EQ(parseCaptionFormat("srt"), CaptionFormat::srt);
  for (const char* other : {"VTT", "webvtt", "ass", " vtt"}) {
    EXPECT_FALSE(parseCaptionFormat(other).has_value()) << other;
  }
}

TEST(CaptionedReply, CarriesTheAudioWholeAcrossAnyPiecesAndTheTimesOfWordsAndSentences) {
  Captions captions;
  NoAudio inner;
  CaptionTrack track(inner, captions);
  for (const auto& s : fixture()) ASSERT_TRUE(track.onSentence(s).ok());
  EXPECT_TRUE(captions.anyWords());
  const std::string audio = "RIFF\x01\x02\x03\x04\x05\x06\x07 odd-length audio bytes";
  // Splits at every offset modulo three, and empty pieces, give the same base64.
  const std::vector<std::vector<std::size_t>> splits = {{}, {1}, {2}, {3}, {1, 1, 5}, {2, 4, 4}};
  for (const auto& cuts : splits) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
      pieces.push_back(std::string_view(audio).substr(at, cut - at));
      at = cut;
    }
    pieces.push_back(std::string_view(audio).substr(at));
    const std::string body = captionedReplyBody(pieces, "wav", captions, CaptionFormat::vtt);
    ASSERT_EQ(body.back(), '\n');
    const boost::json::value v = boost::json::parse(body);
    const auto decoded = backend::base64Decode(std::string(v.at("audio").as_string()));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value(), audio);
    EXPECT_EQ(v.at("audio_format").as_string(), "wav");
    const auto& timestamps = v.at("timestamps").as_array();
    ASSERT_EQ(timestamps.size(), 4u);
    EXPECT_EQ(timestamps[2].at("word").as_string(), "a");
    EXPECT_DOUBLE_EQ(timestamps[3].at("end_time").to_number<double>(), 3723.0456);
    const auto& sentences = v.at("sentences").as_array();
    ASSERT_EQ(sentences.size(), 2u);  // the one without times has no place to be
    EXPECT_EQ(sentences[1].at("text").as_string(), "a <b> & c --> d\nnext");
    EXPECT_DOUBLE_EQ(sentences[1].at("start_time").to_number<double>(), 3599.9995);
    EXPECT_EQ(v.at("captions").as_string(), captionCues(captions.sentences, CaptionFormat::vtt));
  }
  Captions empty;
  const boost::json::value bare = boost::json::parse(
      captionedReplyBody({}, "mp3", empty, CaptionFormat::none));
  EXPECT_EQ(boost::json::serialize(bare),
            R"({"audio":"","audio_format":"mp3","timestamps":[],"sentences":[]})");
  EXPECT_FALSE(empty.anyWords());
}

TEST(CaptionedReply, KeepsAtMostItsBoundOfSentencesAndSaysItWasCut) {
  Captions captions;
  NoAudio inner;
  CaptionTrack track(inner, captions);
  const backend::SentenceMarks one = sentence("w", {{"w", 0, 0.1}});
  for (std::size_t i = 0; i < CaptionTrack::kMostSentences + 5; ++i) {
    ASSERT_TRUE(track.onSentence(one).ok());
  }
  EXPECT_EQ(captions.sentences.size(), CaptionTrack::kMostSentences);
  EXPECT_TRUE(captions.cut);
  Captions big;
  CaptionTrack bigTrack(inner, big);
  ASSERT_TRUE(bigTrack.onSentence(sentence(std::string(CaptionTrack::kMostTextBytes, 'x'), {})).ok());
  EXPECT_FALSE(big.cut);
  ASSERT_TRUE(bigTrack.onSentence(sentence("y", {})).ok());
  EXPECT_TRUE(big.cut);
  EXPECT_EQ(big.sentences.size(), 1u);
}

}  // namespace
}  // namespace kestrova::speech
