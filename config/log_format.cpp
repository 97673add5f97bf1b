/*
 * Maps the text of the log format to the logger's enum: one strict parser, and a lenient form
 * built on it.
 */
#include "config/log_format.h"

namespace kestrova::config {

std::optional<logger::Format> parseLogFormat(std::string_view text) {
  if (text.empty() || text == "text") return logger::Format::text;
  if (text == "json") return logger::Format::json;
  return std::nullopt;
}

logger::Format logFormatOf(std::string_view text) {
  return parseLogFormat(text).value_or(logger::Format::text);
}

}  // namespace kestrova::config
