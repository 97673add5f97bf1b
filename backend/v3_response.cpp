#include "backend/v3_response.h"

#include "common/json_reader.h"

namespace kestrova::backend {

void V3TTSResponse::reset() {
  ReqID.clear();
  Code = 0;
  Message.clear();
  Event.clear();
  Sequence = 0;
  Data = {};
  DataText.clear();
  Sentence.clear();
  IsFinal = false;
  Usage.reset();
}

Status decodeV3TTSResponse(std::string_view line, V3TTSResponse& record) {
  record.reset();
  backend::Usage usage;
  bool usagePresent = false;
  const json::Binding usageFields[] = {{"text_words", &usage.TextWords}};
  const json::Binding fields[] = {
      {"reqid", &record.ReqID},
      {"code", &record.Code},
      {"message", &record.Message},
      {"event", &record.Event},
      {"sequence", &record.Sequence},
      {"data", json::StringView{&record.Data, &record.DataText}},
      {"sentence", &record.Sentence},
      {"is_final", &record.IsFinal},
      {"usage", json::NestedRecord{&usagePresent, usageFields}},
  };
  if (Status decoded = json::decode(line, fields); !decoded) return decoded;
  if (usagePresent) record.Usage = usage;
  return {};
}

FormatArg usageArg(const Usage& usage) {
  const std::string words = std::to_string(usage.TextWords);
  return FormatArg::with_fields("&{" + words + "}", "&{TextWords:" + words + "}");
}

}  // namespace kestrova::backend
