/*
 * Turns the word times of a synthesis into reply text. While the synthesis runs, a sink stores
 * each sentence within fixed bounds and hands it on; afterwards the stored sentences become a JSON
 * body with base64 audio, word and sentence lists and, on request, WebVTT or SRT cues. The
 * streaming event is built from a single sentence record and needs no stored state. A sentence
 * without word times has no start or end, so cues and the sentence list skip it.
 */
#include "speech/captions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "backend/base64.h"
#include "common/json_writer.h"

namespace kestrova::speech {

// An unknown name gives nullopt, which stays distinct from the valid "no captions" of an empty
// text. The match is exact, so "VTT" is refused.
std::optional<CaptionFormat> parseCaptionFormat(std::string_view text) {
  if (text.empty()) return CaptionFormat::none;
  if (text == "vtt") return CaptionFormat::vtt;
  if (text == "srt") return CaptionFormat::srt;
  return std::nullopt;
}

std::string captionEvent(const backend::SentenceMarks& marks) {
  // By hand, so that "type" comes first, as OpenAI's events have it.
  std::string event = R"(data: {"type":"speech.caption","text":)";
  json::append_string(event, marks.text);
  event += R"(,"words":[)";
  for (std::size_t i = 0; i < marks.words.size(); ++i) {
    const backend::WordMark& w = marks.words[i];
    if (i > 0) event += ',';
    event += R"({"word":)";
    json::append_string(event, w.word);
    event += R"(,"start":)";
    json::append_number(event, w.start);
    event += R"(,"end":)";
    json::append_number(event, w.end);
    event += '}';
  }
  // The blank line ends the server-sent event; without it a client would go on waiting for more
  // fields.
  event += "]}\n\n";
  return event;
}

Status CaptionTrack::onSentence(const backend::SentenceMarks& marks) {
  Captions& c = *into_;
  // Tested before anything is added, so a sentence is kept whole or not at all, and the byte total
  // never passes its bound.
  if (c.sentences.size() >= kMostSentences || c.textBytes + marks.text.size() > kMostTextBytes) {
    c.cut = true;
  } else {
    c.textBytes += marks.text.size();
    c.words += marks.words.size();
    c.sentences.push_back(marks);
  }
  // Sentences left out of the captions still go on to the inner sink, whose status is the result.
  return inner_->onSentence(marks);
}

namespace {

// HH:MM:SS.mmm, or with a comma before the milliseconds for SRT; hours grow past two digits.
std::string cueTime(double seconds, char separator) {
  // Rounding to whole milliseconds comes before the split, so a carry reaches every field: 59.9996
  // s becomes 60000 ms and prints as 00:01:00 with 000 milliseconds, never as 60 seconds.
  const long long ms = std::llround(seconds * 1000);
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", ms / 3'600'000,
                ms / 60'000 % 60, ms / 1000 % 60, separator, ms % 1000);
  return text;
}

// A sentence's text as one cue line: line breaks would end the cue early, and in WebVTT "&",
// "<" and ">" are markup ("-->" so cannot appear either).
std::string cueLine(std::string_view text, CaptionFormat format) {
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      line += ' ';
    } else if (format == CaptionFormat::vtt && c == '&') {
      line += "&amp;";
    } else if (format == CaptionFormat::vtt && c == '<') {
      line += "&lt;";
    } else if (format == CaptionFormat::vtt && c == '>') {
      line += "&gt;";
    } else {
      line += c;
    }
  }
  return line;
}

// The padded base64 of the pieces joined, without joining them: each piece's whole groups
// of three bytes are encoded where they lie, a group split between pieces apart.
void appendBase64(std::string& out, const std::vector<std::string_view>& pieces) {
  // Pieces of 4 and 5 bytes, for example: the first encodes 3 bytes and carries 1; the second
  // gives 2 to complete that group, then encodes its last 3.
  std::string carry;  // at most two bytes of a group not yet whole
  for (std::string_view piece : pieces) {
    if (!carry.empty()) {
      const std::size_t take = std::min(3 - carry.size(), piece.size());
      carry.append(piece.substr(0, take));
      piece.remove_prefix(take);
      // A piece too short to complete the group has been used up whole; the carry waits for the
      // next one.
      if (carry.size() < 3) continue;
      out += backend::base64Encode(carry);
      carry.clear();
    }
    const std::size_t whole = piece.size() / 3 * 3;
    out += backend::base64Encode(piece.substr(0, whole));
    carry.assign(piece.substr(whole));
  }
  // Only this last group may be short, so padding can appear nowhere but at the end of the text.
  out += backend::base64Encode(carry);
}

// Starts with a comma, so it must follow another field of the same object. The name is written
// unescaped.
void appendTimedField(std::string& out, std::string_view name, double seconds) {
  out += ",\"";
  out += name;
  out += "\":";
  json::append_number(out, seconds);
}

}  // namespace

std::string captionCues(const std::vector<backend::SentenceMarks>& sentences,
                        CaptionFormat format) {
  if (format == CaptionFormat::none) return {};
  const char separator = format == CaptionFormat::vtt ? '.' : ',';
  std::string out = format == CaptionFormat::vtt ? "WEBVTT\n\n" : "";
  int number = 0;
  for (const backend::SentenceMarks& s : sentences) {
    if (s.words.empty()) continue;
    // Counted only for sentences that get a cue, so the numbers run from 1 without gaps.
    if (format == CaptionFormat::srt) out += std::to_string(++number) + "\n";
    out += cueTime(s.words.front().start, separator);
    out += " --> ";
    out += cueTime(s.words.back().end, separator);
    out += '\n';
    out += cueLine(s.text, format);
    out += "\n\n";
  }
  return out;
}

std::string captionedReplyBody(const std::vector<std::string_view>& audio,
                               std::string_view audioFormat, const Captions& captions,
                               CaptionFormat format) {
  std::size_t audioBytes = 0;
  for (const std::string_view piece : audio) audioBytes += piece.size();
  std::string body;
  // The first term is the exact padded base64 length, 16 for 10 bytes; the rest is an estimate for
  // the JSON around it, and the string still grows if that falls short.
  body.reserve((audioBytes + 2) / 3 * 4 + 256 + 96 * captions.words +
               2 * captions.textBytes);
  body += R"({"audio":")";
  appendBase64(body, audio);
  body += R"(","audio_format":)";
  json::append_string(body, audioFormat);
  body += R"(,"timestamps":[)";
  // Declared outside both loops because the words of all sentences form one flat list, with commas
  // across sentence borders too.
  bool first = true;
  for (const backend::SentenceMarks& s : captions.sentences) {
    for (const backend::WordMark& w : s.words) {
      body += first ? "{" : ",{";
      first = false;
      body += R"("word":)";
      json::append_string(body, w.word);
      appendTimedField(body, "start_time", w.start);
      appendTimedField(body, "end_time", w.end);
      body += '}';
    }
  }
  body += R"(],"sentences":[)";
  first = true;
  for (const backend::SentenceMarks& s : captions.sentences) {
    if (s.words.empty()) continue;
    body += first ? "{" : ",{";
    first = false;
    body += R"("text":)";
    json::append_string(body, s.text);
    appendTimedField(body, "start_time", s.words.front().start);
    appendTimedField(body, "end_time", s.words.back().end);
    body += '}';
  }
  body += ']';
  // Without a caption format the field is absent rather than empty.
  if (format != CaptionFormat::none) {
    body += R"(,"captions":)";
    json::append_string(body, captionCues(captions.sentences, format));
  }
  body += "}\n";
  return body;
}

}  // namespace kestrova::speech
