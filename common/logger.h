// The process-wide logger. Each line goes whole to standard error as
//   [TTS-Server] YYYY/MM/DD HH:MM:SS file.cpp:123: message
// in local time, with one line feed added when the message lacks one. Lines written by
// concurrent threads never interleave. Safe from any thread.
//
// A logging thread never waits for standard error: the line goes into a bounded queue that
// one writer thread drains, so a reader of standard error that stalls (a stuck log shipper, a
// paused journald) costs lines, never requests. The queue holds at most kQueueLines lines and
// kQueueBytes bytes, the lines being written included. A line that does not fit is dropped
// and counted; the next line written is preceded by one of its own that says how many were
// dropped (dropped_lines() gives the total since start).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/text_format.h"

namespace kestrova::logger {

inline constexpr std::size_t kQueueLines = 4096;
inline constexpr std::size_t kQueueBytes = std::size_t{1} << 20;

// Writes one line; `source_file` may be a full path, only its last component is printed.
void write(std::string_view source_file, int source_line, std::string_view message);

// Waits until every line logged before the call has reached standard error (or failed to), or
// until `deadline`; false when lines were still waiting then. For the exit paths, which end
// the process without the writer thread. Lines still queued at a normal exit (return from
// main, exit) are flushed the same way, for up to two seconds.
bool flush(std::chrono::steady_clock::time_point deadline);

// Lines dropped since start because the queue was full.
std::uint64_t dropped_lines();

// Tests route lines elsewhere; the sink receives the complete line, line feed included, on
// the thread that logs it, before `write` returns. Passing an empty function restores
// standard error.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);

// The text that `write` would emit, without its date and time (for tests).
std::string line_without_time(std::string_view source_file, int source_line,
                              std::string_view message);

}  // namespace kestrova::logger

// Logs a message built from a format text (see text_format.h) at the caller's position.
#define KLOG(...) ::kestrova::logger::write(__FILE__, __LINE__, ::kestrova::format(__VA_ARGS__))
