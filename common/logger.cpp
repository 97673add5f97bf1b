#include "common/logger.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace kestrova::logger {

namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

Sink& current_sink() {
  static Sink sink;
  return sink;
}

// Whether a sink is installed, so that lines to standard error (all of them outside tests)
// need not take the mutex every logging thread would meet on each line.
std::atomic<bool> sink_installed{false};

std::atomic<std::uint64_t> dropped_total{0};

std::atomic<Format> line_format{Format::text};

thread_local Context current_context;

std::string_view short_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void append_body(std::string& line, std::string_view source_file, int source_line,
                 std::string_view message) {
  line += short_name(source_file);
  line += ':';
  line += std::to_string(source_line);
  line += ": ";
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
}

std::string text_line(std::string_view source_file, int source_line, std::string_view message) {
  // The stamp changes once a second; each thread keeps its own, since localtime_r takes a
  // lock of the C library's that every logging thread would otherwise meet on each line.
  thread_local std::time_t stamp_second = -1;
  thread_local char stamp[96];
  const std::time_t now = std::time(nullptr);
  if (now != stamp_second) {
    std::tm local{};
    localtime_r(&now, &local);
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    stamp_second = now;
  }
  std::string line;
  line.reserve(64 + source_file.size() + message.size());
  line += "[TTS-Server] ";
  line += stamp;
  append_body(line, source_file, source_line, message);
  return line;
}

// The JSON line's time: RFC 3339 in UTC with microseconds.
void append_time(std::string& line) {
  thread_local std::time_t stamp_second = -1;
  thread_local char stamp[64];
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t second = static_cast<std::time_t>(micros / 1000000);
  if (second != stamp_second) {
    std::tm utc{};
    gmtime_r(&second, &utc);
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    stamp_second = second;
  }
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06dZ", static_cast<int>(micros % 1000000));
  line += stamp;
  line += fraction;
}

// Room for an attribute's text; a longer one is cut, so that the body keeps most of a line.
constexpr std::size_t kAttributeRoom = 512;
// The line feed, and the cut's attribute with a count of up to 20 digits.
constexpr std::size_t kCutRoom = 1 + 48;

// Appends `text` quoted and escaped, in at most `room` bytes, cut before a whole character
// where it must be; gives the bytes of `text` left out.
std::size_t append_cut(std::string& out, std::string_view text, std::size_t room) {
  const std::size_t start = out.size();
  json::append_string(out, text);
  if (out.size() - start <= room) return 0;
  out.resize(start);
  out += '"';
  std::string piece;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::size_t taken = 0;
  while (p < end) {
    const std::size_t n = std::max<std::size_t>(1, utf8::sequence_length(p, end));
    piece.clear();
    json::append_string(piece, std::string_view(reinterpret_cast<const char*>(p), n));
    // The piece without its quotes, and room for the closing one.
    if (out.size() - start + piece.size() - 2 + 1 > room) break;
    out.append(piece, 1, piece.size() - 2);
    p += n;
    taken += n;
  }
  out += '"';
  return text.size() - taken;
}

void append_field(std::string& attributes, const Field& field, std::size_t& cut) {
  if (field.kind == Field::Kind::text && field.text.empty()) return;
  attributes += attributes.empty() ? '{' : ',';
  json::append_string(attributes, field.name);
  attributes += ':';
  switch (field.kind) {
    case Field::Kind::text:
      cut += append_cut(attributes, field.text, kAttributeRoom);
      break;
    case Field::Kind::integer:
      attributes += std::to_string(field.integer);
      break;
    case Field::Kind::number:
      json::append_number(attributes, field.number);
      break;
  }
}

std::string json_line(std::string_view source_file, int source_line, std::string_view message,
                      Level level, std::span<const Field> fields) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line;
  line.reserve(192 + message.size());
  line += "{\"timestamp\":\"";
  append_time(line);
  line += level == Level::info   ? "\",\"severity_text\":\"info\",\"severity_number\":9"
          : level == Level::warn ? "\",\"severity_text\":\"warn\",\"severity_number\":13"
                                 : "\",\"severity_text\":\"error\",\"severity_number\":17";
  const Context& context = current_context;
  if (!context.trace_id.empty()) {
    line += ",\"trace_id\":";
    json::append_string(line, context.trace_id);
  }
  std::size_t cut = 0;
  std::string attributes;
  append_field(attributes, Field("code.file.path", short_name(source_file)), cut);
  append_field(attributes, Field("code.line.number", std::int64_t{source_line}), cut);
  for (const Field& field : fields) append_field(attributes, field, cut);
  if (!context.request_id.empty()) {
    append_field(attributes, Field("kestrova.request_id", context.request_id), cut);
  }
  if (!context.vendor_log_id.empty()) {
    append_field(attributes, Field("kestrova.vendor.log_id", context.vendor_log_id), cut);
  }
  line += ",\"body\":";
  const std::string_view closing = "}}\n";
  const std::size_t fixed = line.size() + std::string_view(",\"attributes\":").size() +
                            attributes.size() + closing.size() + kCutRoom;
  // The attributes are bounded by their count; the body takes what is left of the line.
  const std::size_t room = fixed < PIPE_BUF ? PIPE_BUF - fixed : 2;
  cut += append_cut(line, message, room);
  line += ",\"attributes\":";
  line += attributes;
  if (cut > 0) {
    line += ",\"kestrova.cut_bytes\":";
    line += std::to_string(cut);
  }
  line += closing;
  return line;
}

std::string make_line(std::string_view source_file, int source_line, Level level,
                      std::string_view message, std::span<const Field> fields = {}) {
  if (line_format.load(std::memory_order_relaxed) == Format::json) {
    return json_line(source_file, source_line, message, level, fields);
  }
  return text_line(source_file, source_line, message);
}

std::string drop_note(std::uint64_t dropped) {
  return make_line(__FILE__, __LINE__, Level::warn,
                   format("警告: 标准错误输出阻塞，日志队列已满，丢弃了 %d 行日志", dropped));
}

// Writes the bytes with as few write calls as the kernel allows.
void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone; nothing else can report it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The queue between the logging threads and the writer. Made once and never destroyed: the
// writer thread may still run while static objects are destroyed at exit.
struct Queue {
  std::mutex mutex;
  std::condition_variable wake;      // the writer waits here for lines
  std::condition_variable progress;  // flush waits here for the writer
  std::deque<std::string> lines;     // not yet taken by the writer
  std::size_t held_lines = 0;        // queued or being written
  std::size_t held_bytes = 0;
  std::uint64_t unreported = 0;  // dropped since the last note about it
  std::uint64_t accepted = 0;    // lines ever queued, notes included
  std::uint64_t written = 0;     // of those, the ones written (or lost to a failed write)
  bool writer_idle = false;
  enum class Writer { none, running, failed } writer = Writer::none;
};

Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

void push(Queue& q, std::string line) {
  q.held_bytes += line.size();
  ++q.held_lines;
  ++q.accepted;
  q.lines.push_back(std::move(line));
}

// Room kept for the note about dropped lines: its text and a count of up to 20 digits.
constexpr std::size_t kNoteRoom = 256;

bool fits(const Queue& q, std::size_t lines, std::size_t bytes) {
  return q.held_lines + lines <= kQueueLines && q.held_bytes + bytes <= kQueueBytes;
}

// Queues the note about dropped lines, if there were any and it fits. Under the queue's lock.
void note_drops(Queue& q) {
  if (q.unreported == 0 || !fits(q, 1, kNoteRoom)) return;
  push(q, drop_note(q.unreported));
  q.unreported = 0;
}

void writer_loop() {
  Queue& q = queue();
  std::string batch;
  for (;;) {
    std::deque<std::string> taken;
    {
      std::unique_lock lock(q.mutex);
      q.writer_idle = true;
      q.wake.wait(lock, [&] { return !q.lines.empty() || q.unreported > 0; });
      q.writer_idle = false;
      // Drops come after every line still queued (a line queued after a drop carries the
      // note before it), so the note goes out once those are written.
      if (q.lines.empty()) note_drops(q);
      taken.swap(q.lines);
    }
    // One write of at most PIPE_BUF bytes reaches a pipe whole, whatever other processes
    // sharing the descriptor write at the same time: lines are joined up to that size.
    std::size_t bytes = 0;
    for (auto& line : taken) {
      bytes += line.size();
      if (!batch.empty() && batch.size() + line.size() > PIPE_BUF) {
        write_all(batch);
        batch.clear();
      }
      if (line.size() > PIPE_BUF) {
        write_all(line);
      } else {
        batch += line;
      }
    }
    if (!batch.empty()) write_all(batch);
    batch.clear();
    if (batch.capacity() > 2 * PIPE_BUF) batch.shrink_to_fit();
    std::lock_guard lock(q.mutex);
    q.held_lines -= taken.size();
    q.held_bytes -= bytes;
    q.written += taken.size();
    q.progress.notify_all();
  }
}

void flush_at_exit() {
  (void)flush(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

// Starts the writer with every signal blocked, so that a signal meant for the program's own
// wait (SIGTERM, SIGINT) is never delivered to it. Under the queue's lock.
void start_writer(Queue& q) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread(writer_loop).detach();
    q.writer = Queue::Writer::running;
  } catch (const std::system_error&) {
    q.writer = Queue::Writer::failed;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (q.writer == Queue::Writer::running) std::atexit(flush_at_exit);
}

// Hands the line to the writer; false when there is no writer, and the caller writes it.
bool enqueue(std::string& line) {
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  if (q.writer == Queue::Writer::none) start_writer(q);
  if (q.writer == Queue::Writer::failed) return false;
  const bool note = q.unreported > 0;
  if (!fits(q, note ? 2 : 1, line.size() + (note ? kNoteRoom : 0))) {
    ++q.unreported;
    dropped_total.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (note) {
    push(q, drop_note(q.unreported));
    q.unreported = 0;
  }
  push(q, std::move(line));
  const bool wake = q.writer_idle;
  lock.unlock();
  if (wake) q.wake.notify_one();
  return true;
}

}  // namespace

void set_format(Format format) {
  line_format.store(format, std::memory_order_relaxed);
}

Format format_in_use() {
  return line_format.load(std::memory_order_relaxed);
}

Level level_of(std::string_view message) {
  if (message.starts_with("警告")) return Level::warn;
  // The failures' own words, as the lines of the program spell them.
  static constexpr std::string_view kFailures[] = {
      " fail",  "failed",     "error",  "Error",        "panic",
      "forced", "too large", "unusable", "over the reply budget", "失败", "不可用",
  };
  // Only the words before the first colon: what follows is the detail (a text, an address).
  if (message.starts_with("http: ")) message.remove_prefix(6);
  const std::string_view head = message.substr(0, message.find(':'));
  for (const std::string_view word : kFailures) {
    if (head.find(word) != std::string_view::npos) return Level::error;
  }
  return Level::info;
}

Scope::Scope(const Context& context) : previous_(current_context) {
  // A scope within another keeps what the inner one leaves empty.
  if (!context.request_id.empty()) current_context.request_id = context.request_id;
  if (!context.trace_id.empty()) current_context.trace_id = context.trace_id;
  if (!context.vendor_log_id.empty()) current_context.vendor_log_id = context.vendor_log_id;
}

Scope::~Scope() {
  current_context = previous_;
}

void write(std::string_view source_file, int source_line, std::string_view message) {
  write(source_file, source_line, message, level_of(message));
}

void write(std::string_view source_file, int source_line, std::string_view message, Level level,
           std::initializer_list<Field> fields) {
  write_fields(source_file, source_line, message, level,
               std::span<const Field>(fields.begin(), fields.size()));
}

void write_fields(std::string_view source_file, int source_line, std::string_view message,
                  Level level, std::span<const Field> fields) {
  std::string line = make_line(source_file, source_line, level, message, fields);

  if (sink_installed.load(std::memory_order_acquire)) {
    std::lock_guard lock(sink_mutex());
    if (current_sink()) {
      current_sink()(line);
      return;
    }
  }
  if (enqueue(line)) return;
  // No writer thread could be started: the line goes out here, one at a time.
  std::lock_guard lock(sink_mutex());
  write_all(line);
}

bool flush(std::chrono::steady_clock::time_point deadline) {
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  if (q.writer != Queue::Writer::running) return true;
  note_drops(q);
  const std::uint64_t target = q.accepted;
  if (q.writer_idle) q.wake.notify_one();
  return q.progress.wait_until(lock, deadline, [&] { return q.written >= target; });
}

std::uint64_t dropped_lines() {
  return dropped_total.load(std::memory_order_relaxed);
}

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  current_sink() = std::move(sink);
  sink_installed.store(static_cast<bool>(current_sink()), std::memory_order_release);
}

std::string line_without_time(std::string_view source_file, int source_line,
                              std::string_view message) {
  std::string line = "[TTS-Server] ";
  append_body(line, source_file, source_line, message);
  return line;
}

}  // namespace kestrova::logger
