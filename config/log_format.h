// KESTROVA_LOG_FORMAT: the format of the log lines. main reads it before the first line is
// written; the variables' table reads it too, so that a value it does not know is the
// configuration error. Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "common/logger.h"

namespace kestrova::config {

// The format a value names: empty or "text" the text lines, "json" the JSON lines; none for
// anything else.
std::optional<logger::Format> parseLogFormat(std::string_view text);

// The format to log in: an unknown value keeps the text lines, which then report it.
logger::Format logFormatOf(std::string_view text);

}  // namespace kestrova::config
