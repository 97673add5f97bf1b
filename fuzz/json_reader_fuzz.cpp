// Fuzz target for the JSON reader and writer: arbitrary bytes are decoded into a record shaped
// like a line of the vendor's stream (texts, integers, a flag, a number, a nested record, the
// sentence as a string or an object with its capped arrays of words and of strings, and a value
// of any type), into the vendor's record itself and into the speech request that clients send.
// A document that decodes is written back and decoded again; the second decoding must succeed
// and give the same record, and writing it again must give the same text. The raw texts that
// the sentence and the value of any type keep must lie in the document and decode, alone, to
// what they gave in it. The vendor's record must keep only words that pass its checks, within
// the room it was given.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/v3_response.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "speech/openai_request.h"

namespace {

using kestrova::json::AnyValue;
using kestrova::json::Array;
using kestrova::json::Binding;
using kestrova::json::NestedRecord;
using kestrova::json::Object;
using kestrova::json::RecordList;
using kestrova::json::StringArray;
using kestrova::json::StringOrRecord;
using kestrova::json::Value;

// Small caps, so that mutated inputs often reach them.
constexpr std::size_t kMaxWords = 3;
constexpr std::size_t kMaxTags = 2;

struct Word {
  std::string word{};
  double start_time = 0;
  double end_time = 0;
  double confidence = -1;  // stays when absent, unlike the other fields' zero
};

using WordFields = std::array<Binding, 4>;

WordFields word_fields(Word& w) {
  return {{{"word", &w.word},
           {"startTime", &w.start_time},
           {"endTime", &w.end_time},
           {"confidence", &w.confidence}}};
}

struct Fields {
  std::string reqid{};
  std::int64_t code = 0;
  std::string message{};
  std::string event{};
  std::int64_t sequence = 0;
  std::string data{};
  bool is_final = false;
  double speed = 0;
  bool has_usage = false;
  std::int64_t text_words = 0;
  double ratio = 0;
  std::string unit{};
  std::string sentence{};  // the string form
  bool sentence_is_record = false;
  std::string_view sentence_raw{};  // empty: absent or null
  std::string text{};
  std::vector<Word> words{};
  bool words_cut = false;
  std::vector<std::string> tags{};
  bool tags_cut = false;
  // Left out of the text written back (the writer has no raw values): checked on its own.
  std::string_view extra_type{};
  std::string extra_text{};
  std::string_view extra_raw{};
};

// -0 and 0 compare equal as doubles, but are written differently.
bool same_double(double x, double y) {
  return x == y && std::signbit(x) == std::signbit(y);
}

bool same_words(const std::vector<Word>& a, const std::vector<Word>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].word != b[i].word || !same_double(a[i].start_time, b[i].start_time) ||
        !same_double(a[i].end_time, b[i].end_time) ||
        !same_double(a[i].confidence, b[i].confidence)) {
      return false;
    }
  }
  return true;
}

bool same_sentence(const Fields& a, const Fields& b) {
  return a.sentence_raw.empty() == b.sentence_raw.empty() &&
         a.sentence_is_record == b.sentence_is_record && a.sentence == b.sentence &&
         a.text == b.text && same_words(a.words, b.words) && a.tags == b.tags;
}

// The cut flags are left out: the text written back holds only the kept elements. So are the
// usage's fields when a later null made it absent: they keep their values, but are written as
// null.
bool same(const Fields& a, const Fields& b) {
  return a.reqid == b.reqid && a.code == b.code && a.message == b.message && a.event == b.event &&
         a.sequence == b.sequence && a.data == b.data && a.is_final == b.is_final &&
         same_double(a.speed, b.speed) && a.has_usage == b.has_usage &&
         (!a.has_usage ||
          (a.text_words == b.text_words && same_double(a.ratio, b.ratio) && a.unit == b.unit)) &&
         same_sentence(a, b);
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

struct Record {
  Fields f;
  const Binding usage_fields[3] = {
      {"text_words", &f.text_words}, {"ratio", &f.ratio}, {"unit", &f.unit}};
  RecordList<Word, WordFields (*)(Word&)> word_list{f.words, &word_fields};
  const Binding sentence_fields[3] = {
      {"text", &f.text},
      {"words", word_list.array(kMaxWords, &f.words_cut)},
      {"tags", StringArray{&f.tags, kMaxTags, &f.tags_cut}},
  };
  const Binding fields[11] = {
      {"reqid", &f.reqid},
      {"code", &f.code},
      {"message", &f.message},
      {"event", &f.event},
      {"sequence", &f.sequence},
      {"data", &f.data},
      {"is_final", &f.is_final},
      {"speed", &f.speed},
      {"usage", NestedRecord{&f.has_usage, usage_fields}},
      {"sentence",
       StringOrRecord{&f.sentence, sentence_fields, &f.sentence_is_record, &f.sentence_raw}},
      {"extra", AnyValue{&f.extra_type, &f.extra_text, &f.extra_raw}},
  };

  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // The caps hold, and the cut flags say no more than the arrays show.
  void check_arrays() const {
    if (f.words.size() > kMaxWords || f.tags.size() > kMaxTags) std::abort();
    if ((f.words_cut && f.words.size() != kMaxWords) || (f.tags_cut && f.tags.size() != kMaxTags)) {
      std::abort();
    }
  }

  Value to_value() const {
    Value usage;  // null when absent
    if (f.has_usage) {
      usage = Object{
          {"text_words", Value(f.text_words)}, {"ratio", Value(f.ratio)}, {"unit", Value(f.unit)}};
    }
    Value sentence;  // null when absent
    if (!f.sentence_raw.empty() && !f.sentence_is_record) {
      sentence = Value(f.sentence);
    } else if (!f.sentence_raw.empty()) {
      Array words;
      for (const auto& w : f.words) {
        words.emplace_back(Object{{"word", Value(w.word)},
                                  {"startTime", Value(w.start_time)},
                                  {"endTime", Value(w.end_time)},
                                  {"confidence", Value(w.confidence)}});
      }
      Array tags(f.tags.begin(), f.tags.end());
      sentence = Object{{"text", Value(f.text)},
                        {"words", Value(std::move(words))},
                        {"tags", Value(std::move(tags))}};
    }
    return Object{{"reqid", Value(f.reqid)},
                  {"code", Value(f.code)},
                  {"message", Value(f.message)},
                  {"event", Value(f.event)},
                  {"sequence", Value(f.sequence)},
                  {"data", Value(f.data)},
                  {"is_final", Value(f.is_final)},
                  {"speed", Value(f.speed)},
                  {"usage", usage},
                  {"sentence", sentence}};
  }

  // The raw texts lie in `document` and, alone in a document of their own, give again what
  // they gave in it.
  void check_raw(std::string_view document) const {
    if (!f.sentence_raw.empty()) {
      if (!inside(f.sentence_raw, document)) std::abort();
      if (f.sentence_raw.front() != (f.sentence_is_record ? '{' : '"')) std::abort();
      const std::string alone = "{\"sentence\":" + std::string(f.sentence_raw) + "}";
      Record again;
      if (!kestrova::json::decode(alone, again.fields).ok()) std::abort();
      if (!same_sentence(f, again.f) || again.f.sentence_raw != f.sentence_raw) std::abort();
    }
    if (!f.extra_type.empty()) {
      if (!inside(f.extra_raw, document)) std::abort();
      const std::string alone = "{\"extra\":" + std::string(f.extra_raw) + "}";
      Record again;
      if (!kestrova::json::decode(alone, again.fields).ok()) std::abort();
      if (again.f.extra_type != f.extra_type || again.f.extra_raw != f.extra_raw) std::abort();
      // A later key of another type leaves the text of an earlier string.
      if (f.extra_type == "string" && again.f.extra_text != f.extra_text) std::abort();
    }
  }
};

// The vendor's record: with a small room, so that inputs often reach it, whatever it keeps of
// a sentence's words passes the checks and fits the room; the form agrees with the raw text.
void check_vendor_record(std::string_view document) {
  constexpr std::size_t kRoom = 2;
  kestrova::backend::V3TTSResponse record;
  if (!kestrova::backend::decodeV3TTSResponse(document, record, kRoom).ok()) return;
  if (record.words.size() > kRoom || (record.wordsCut && record.words.size() != kRoom)) {
    std::abort();
  }
  for (const auto& w : record.words) {
    if (!std::isfinite(w.start) || !std::isfinite(w.end) || w.start < 0 || w.end < w.start ||
        w.word.size() > kestrova::backend::kMaxWordBytes) {
      std::abort();
    }
  }
  using kestrova::backend::SentenceForm;
  const bool object = record.sentenceForm == SentenceForm::object;
  if (record.sentenceJson.empty() != (record.sentenceForm == SentenceForm::none)) std::abort();
  if (!object && (!record.words.empty() || record.droppedWords != 0 || record.wordsCut)) {
    std::abort();
  }
  if (!record.sentenceJson.empty() && (!inside(record.sentenceJson, document) ||
                                       record.sentenceJson.front() != (object ? '{' : '"'))) {
    std::abort();
  }
  // The room bounds what is kept, nothing else: with all the room the same line decodes, counts
  // the same words as failing and keeps these words first.
  kestrova::backend::V3TTSResponse full;
  if (!kestrova::backend::decodeV3TTSResponse(document, full).ok()) std::abort();
  if (full.droppedWords != record.droppedWords || full.words.size() < record.words.size() ||
      record.wordsCut != (full.words.size() > kRoom)) {
    std::abort();
  }
  for (std::size_t i = 0; i < record.words.size(); ++i) {
    const auto& a = record.words[i];
    const auto& b = full.words[i];
    if (a.word != b.word || !same_double(a.start, b.start) || !same_double(a.end, b.end)) {
      std::abort();
    }
  }
}

bool same_request(const kestrova::speech::OpenAITTSRequest& a,
                  const kestrova::speech::OpenAITTSRequest& b) {
  return a.model == b.model && a.input == b.input && a.voice == b.voice &&
         a.responseFormat == b.responseFormat && a.speed == b.speed &&
         std::signbit(a.speed) == std::signbit(b.speed);
}

Value request_value(const kestrova::speech::OpenAITTSRequest& r) {
  return Object{{"input", Value(r.input)},
                {"model", Value(r.model)},
                {"response_format", Value(r.responseFormat)},
                {"speed", Value(r.speed)},
                {"voice", Value(r.voice)}};
}

// The speech request through the writer and back.
void check_request(std::string_view document) {
  const auto first = kestrova::speech::decodeOpenAITTSRequest(document);
  if (!first.ok()) return;
  const std::string text = kestrova::json::write(request_value(first.value()));
  const auto second = kestrova::speech::decodeOpenAITTSRequest(text);
  if (!second.ok() || !same_request(first.value(), second.value())) std::abort();
  if (kestrova::json::write(request_value(second.value())) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  check_request(document);
  check_vendor_record(document);
  Record first;
  if (!kestrova::json::decode(document, first.fields).ok()) return 0;
  first.check_arrays();
  first.check_raw(document);
  const std::string text = kestrova::json::write(first.to_value());
  Record second;
  if (!kestrova::json::decode(text, second.fields).ok()) std::abort();
  second.check_arrays();
  if (second.f.words_cut || second.f.tags_cut || !same(first.f, second.f)) std::abort();
  if (kestrova::json::write(second.to_value()) != text) std::abort();
  return 0;
}
