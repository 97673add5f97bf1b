// The process-wide logger. Each line goes whole to standard error as
//   [TTS-Server] YYYY/MM/DD HH:MM:SS file.cpp:123: message
// in local time, with one line feed added when the message lacks one. Lines written by
// concurrent threads never interleave. Safe from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "common/text_format.h"

namespace kestrova::logger {

// Writes one line; `source_file` may be a full path, only its last component is printed.
void write(std::string_view source_file, int source_line, std::string_view message);

// Tests route lines elsewhere; the sink receives the complete line, line feed included.
// Passing an empty function restores standard error.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);

// The text that `write` would emit, without its date and time (for tests).
std::string line_without_time(std::string_view source_file, int source_line,
                              std::string_view message);

}  // namespace kestrova::logger

// Logs a message built from a format text (see text_format.h) at the caller's position.
#define KLOG(...) ::kestrova::logger::write(__FILE__, __LINE__, ::kestrova::format(__VA_ARGS__))
