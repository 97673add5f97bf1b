/*
 * Turns audio, sentence texts and status codes into single JSON records, each returned as a
 * string. Most functions fill a json::object and serialise it, and the order of the assignments is
 * the order of the members in the output. Two differ: timed_sentence_record() finishes its text by
 * hand to control how numbers look, and pretty_audio_record() parses the result of audio_record()
 * and lays it out again. No state is shared between calls, and callers pass audio already encoded,
 * for instance by base64().
 */
#include "tools/vendor_sim/records.h"

#include <boost/json.hpp>

namespace kestrova::vendor_sim {
namespace json = boost::json;

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Plain char may be signed; without the cast a byte above 0x7f could become a negative index
    // into the alphabet.
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += kAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)];
    out += kAlphabet[b2 & 0x3f];
  }
  // One or two bytes are left over. The single byte 0x4d gives 0x4d >> 2 = 19, "T", then (1 << 4)
  // = 16, "Q", and two "=": "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = rest > 1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += rest > 1 ? kAlphabet[(b1 & 0x0f) << 2] : '=';
    out += '=';
  }
  return out;
}

namespace {

// Returns serialised text, not an object, so callers that assign it to a member get JSON inside a
// JSON string, and a quote in the text is escaped twice.
std::string sentence_text(std::string_view text) {
  json::object sentence;
  sentence["text"] = text;
  return json::serialize(sentence);
}

// Whole milliseconds as seconds with as few decimals as they need, at least one, so that a
// reader sees a number with a fraction as the vendor writes it (Boost.JSON writes 5E-2).
std::string seconds_text(std::int64_t ms) {
  // Adding 1000 and dropping the first digit keeps leading zeros: 50 becomes "1050", then "050",
  // trimmed to "05", so the result is "0.05"; 2000 gives "2.0". This relies on ms not being
  // negative.
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction;
}

}  // namespace

std::string audio_record(std::string_view data_base64, std::string_view request_id,
                         std::int64_t sequence, std::optional<std::size_t> pad) {
  json::object record;
  record["code"] = 0;
  record["data"] = data_base64;
  record["message"] = "";
  record["reqid"] = request_id;
  record["sequence"] = sequence;
  if (pad) record["pad"] = std::string(*pad, 'x');
  return json::serialize(record);
}

std::string sentence_record(std::string_view text, std::int64_t sequence) {
  json::object record;
  record["code"] = 0;
  record["sentence"] = sentence_text(text);
  record["sequence"] = sequence;
  return json::serialize(record);
}

std::string timed_sentence_record(const TimedSentence& sentence, std::string_view request_id,
                                  std::int64_t sequence) {
  json::object head;
  head["code"] = 0;
  head["message"] = "";
  head["data"] = nullptr;
  head["reqid"] = request_id;
  head["sequence"] = sequence;
  // Only the head is left to the serialiser. The times must be written through seconds_text(), so
  // the rest is appended as text, while strings still pass through json::serialize() for their
  // escaping.
  std::string out = json::serialize(head);
  out.pop_back();  // the closing brace: the sentence member follows
  out += ",\"sentence\":{\"text\":";
  out += json::serialize(json::string(sentence.text));
  out += ",\"phonemes\":[],\"words\":[";
  for (std::size_t i = 0; i < sentence.words.size(); ++i) {
    const TimedWord& word = sentence.words[i];
    if (i > 0) out += ',';
    out += "{\"word\":";
    out += json::serialize(json::string(word.word));
    out += ",\"startTime\":";
    out += seconds_text(word.start_ms);
    out += ",\"endTime\":";
    out += seconds_text(word.end_ms);
    out += ",\"confidence\":0.9}";
  }
  out += "]}}";
  return out;
}

std::string audio_and_sentence_record(std::string_view data_base64, std::string_view text,
                                      std::int64_t sequence) {
  json::object record;
  record["code"] = 0;
  record["data"] = data_base64;
  record["sentence"] = sentence_text(text);
  record["sequence"] = sequence;
  return json::serialize(record);
}

std::string end_record(UsageForm usage, std::int64_t text_words,
                       std::optional<std::string_view> data_base64) {
  json::object record;
  record["code"] = kEndCode;
  record["message"] = "ok";
  // Presence decides, not content: an empty view still adds the member.
  if (data_base64) record["data"] = *data_base64;
  // kAbsent matches neither test and leaves the member out; text_words matters only for kValue.
  if (usage == UsageForm::kNull) record["usage"] = nullptr;
  if (usage == UsageForm::kValue) record["usage"] = json::object{{"text_words", text_words}};
  return json::serialize(record);
}

std::string failure_record(std::string_view message) {
  json::object record;
  record["code"] = kFailureCode;
  record["message"] = message;
  return json::serialize(record);
}

std::string numeric_event_record(std::string_view data_base64) {
  json::object record;
  record["code"] = 0;
  record["event"] = 352;
  record["data"] = data_base64;
  return json::serialize(record);
}

std::string pretty_audio_record(std::string_view data_base64, std::string_view request_id,
                                std::int64_t sequence, std::string_view line_end) {
  // The record refers into value, which therefore has to outlive the loop below.
  const json::value value = json::parse(audio_record(data_base64, request_id, sequence));
  const json::object& record = value.as_object();
  std::string out = "{";
  out += line_end;
  std::size_t index = 0;
  for (const auto& member : record) {
    out += "  ";
    out += json::serialize(json::string(member.key()));
    out += ": ";
    out += json::serialize(member.value());
    // The index is raised before the comparison, so the last member gets no comma, which JSON
    // would not allow.
    if (++index < record.size()) out += ",";
    out += line_end;
  }
  out += "}";
  return out;
}

}  // namespace kestrova::vendor_sim
