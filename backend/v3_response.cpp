#include "backend/v3_response.h"

#include "common/json_reader.h"

namespace kestrova::backend {

void V3TTSResponse::reset() {
  reqId.clear();
  code = 0;
  message.clear();
  event.clear();
  sequence = 0;
  data = {};
  dataText.clear();
  sentence.clear();
  isFinal = false;
  usage.reset();
}

Status decodeV3TTSResponse(std::string_view line, V3TTSResponse& record) {
  record.reset();
  backend::Usage usage;
  bool usagePresent = false;
  const json::Binding usageFields[] = {{"text_words", &usage.textWords}};
  const json::Binding fields[] = {
      {"reqid", &record.reqId},
      {"code", &record.code},
      {"message", &record.message},
      {"event", &record.event},
      {"sequence", &record.sequence},
      {"data", json::StringView{&record.data, &record.dataText}},
      {"sentence", &record.sentence},
      {"is_final", &record.isFinal},
      {"usage", json::NestedRecord{&usagePresent, usageFields}},
  };
  if (Status decoded = json::decode(line, fields); !decoded) return decoded;
  if (usagePresent) record.usage = usage;
  return {};
}

FormatArg usageArg(const Usage& usage) {
  const std::string words = std::to_string(usage.textWords);
  return FormatArg::with_fields("&{" + words + "}", "&{TextWords:" + words + "}");
}

}  // namespace kestrova::backend
