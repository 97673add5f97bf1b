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
//
// With the JSON format (set_format, once at start, before the first line) each line is one
// JSON object instead, named after the OpenTelemetry log data model (see README.md,
// Observability): timestamp, severity_text, severity_number, body, attributes; a line stays
// within PIPE_BUF bytes, its body and long attribute texts cut and the cut counted in
// kestrova.cut_bytes. Bytes that are not UTF-8 become U+FFFD, so every line is valid JSON.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

#include "common/text_format.h"

namespace kestrova::logger {

inline constexpr std::size_t kQueueLines = 4096;
inline constexpr std::size_t kQueueBytes = std::size_t{1} << 20;

enum class Format { text, json };

// The format of every line after the call. Not meant to change while lines are written.
void set_format(Format format);
Format format_in_use();

// What a JSON line's severity says; the text format has none.
enum class Level { info, warn, error };

// The level of a message by its kind: a warning starts with 警告, a failure names one.
Level level_of(std::string_view message);

// An attribute of a JSON line, a text or a number; an empty text is left out, and the text
// format leaves every one out.
struct Field {
  enum class Kind { text, integer, number };
  Field(std::string_view key, std::string_view value) : name(key), kind(Kind::text), text(value) {}
  Field(std::string_view key, std::int64_t value) : name(key), kind(Kind::integer), integer(value) {}
  Field(std::string_view key, double value) : name(key), kind(Kind::number), number(value) {}

  std::string_view name;
  Kind kind;
  std::string_view text;
  std::int64_t integer = 0;
  double number = 0;
};

// What the lines a thread writes while a Scope lives are about; JSON lines carry the texts
// that are not empty as attributes. The texts must outlive the scope. Scopes nest; a scope
// must end on the thread that began it, so it never spans a suspension of a coroutine.
struct Context {
  std::string_view request_id;
  std::string_view trace_id;
  std::string_view vendor_log_id;
};

class Scope {
 public:
  explicit Scope(const Context& context);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Context previous_;
};

// Writes one line; `source_file` may be a full path, only its last component is printed.
void write(std::string_view source_file, int source_line, std::string_view message);
// With the level given rather than taken from the message's words.
void write(std::string_view source_file, int source_line, std::string_view message, Level level,
           std::initializer_list<Field> fields = {});
// The same with fields gathered at run time.
void write_fields(std::string_view source_file, int source_line, std::string_view message,
                  Level level, std::span<const Field> fields);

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

// The text line that `write` would emit, without its date and time (for tests).
std::string line_without_time(std::string_view source_file, int source_line,
                              std::string_view message);

}  // namespace kestrova::logger

// Logs a message built from a format text (see text_format.h) at the caller's position.
#define KLOG(...) ::kestrova::logger::write(__FILE__, __LINE__, ::kestrova::format(__VA_ARGS__))
