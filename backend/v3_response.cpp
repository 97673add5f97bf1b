#include "backend/v3_response.h"

#include <cmath>
#include <limits>
#include <span>

#include "common/json_reader.h"

namespace kestrova::backend {

namespace {

// An absent time reads as this, which no check lets pass.
constexpr double kNoTime = std::numeric_limits<double>::quiet_NaN();

bool wordFits(const WordMark& mark) {
  return std::isfinite(mark.start) && std::isfinite(mark.end) && mark.start >= 0 &&
         mark.end >= mark.start && mark.word.size() <= kMaxWordBytes;
}

// The reader's container for a sentence's words: it decodes each into one scratch word and
// judges it when the next begins (or, through settle(), when the line is read), so the record
// holds no more than its room whatever the line holds, while every word is still decoded and
// so checked for its types.
class WordChecker final : public json::RecordSink {
 public:
  WordChecker(V3TTSResponse& record, std::size_t room) : record_(record), room_(room) {}
  WordChecker(const WordChecker&) = delete;
  WordChecker& operator=(const WordChecker&) = delete;
  ~WordChecker() = default;

  void clear() override {
    record_.words.clear();
    record_.droppedWords = 0;
    record_.wordsCut = false;
    pending_ = false;
  }

  std::span<const json::Binding> append() override {
    settle();
    scratch_.word.clear();
    scratch_.start = kNoTime;
    scratch_.end = kNoTime;
    pending_ = true;
    return fields_;
  }

  void settle() {
    if (!pending_) return;
    pending_ = false;
    if (!wordFits(scratch_)) {
      ++record_.droppedWords;
    } else if (record_.words.size() == room_) {
      record_.wordsCut = true;
    } else {
      record_.words.push_back(scratch_);
    }
  }

 private:
  V3TTSResponse& record_;
  std::size_t room_;
  bool pending_ = false;
  WordMark scratch_;
  const json::Binding fields_[3] = {
      {"word", &scratch_.word}, {"startTime", &scratch_.start}, {"endTime", &scratch_.end}};
};

}  // namespace

void V3TTSResponse::reset() {
  reqId.clear();
  code = 0;
  message.clear();
  event.clear();
  sequence = 0;
  data = {};
  dataText.clear();
  sentence.clear();
  sentenceForm = SentenceForm::none;
  sentenceJson = {};
  words.clear();
  droppedWords = 0;
  wordsCut = false;
  isFinal = false;
  usage.reset();
}

Status decodeV3TTSResponse(std::string_view line, V3TTSResponse& record, std::size_t wordRoom) {
  record.reset();
  backend::Usage usage;
  bool usagePresent = false;
  bool sentenceObject = false;
  WordChecker words(record, wordRoom);
  const json::Binding usageFields[] = {{"text_words", &usage.textWords}};
  const json::Binding sentenceFields[] = {
      {"text", &record.sentence},
      {"words", json::RecordArray{&words, std::numeric_limits<std::size_t>::max(), nullptr}},
  };
  const json::Binding fields[] = {
      {"reqid", &record.reqId},
      {"code", &record.code},
      {"message", &record.message},
      {"event", &record.event},
      {"sequence", &record.sequence},
      {"data", json::StringView{&record.data, &record.dataText}},
      {"sentence", json::StringOrRecord{&record.sentence, sentenceFields, &sentenceObject,
                                        &record.sentenceJson}},
      {"is_final", &record.isFinal},
      {"usage", json::NestedRecord{&usagePresent, usageFields}},
  };
  if (Status decoded = json::decode(line, fields); !decoded) return decoded;
  words.settle();
  if (!record.sentenceJson.empty()) {
    record.sentenceForm = sentenceObject ? SentenceForm::object : SentenceForm::text;
  }
  if (usagePresent) record.usage = usage;
  return {};
}

FormatArg usageArg(const Usage& usage) {
  const std::string words = std::to_string(usage.textWords);
  return FormatArg::with_fields("&{" + words + "}", "&{TextWords:" + words + "}");
}

}  // namespace kestrova::backend
