#include "common/logger.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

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

// Writes the whole line with as few write calls as the kernel allows, so that lines from
// other processes sharing the descriptor are not split either.
void write_all(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;  // standard error is gone; nothing else can report it
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write(std::string_view source_file, int source_line, std::string_view message) {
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

  if (sink_installed.load(std::memory_order_acquire)) {
    std::lock_guard lock(sink_mutex());
    if (current_sink()) {
      current_sink()(line);
      return;
    }
  }
  // One write of at most PIPE_BUF bytes reaches a pipe or a file whole, whatever other threads
  // write at the same time: such lines need not wait for each other. Longer ones, which the
  // kernel may split, go out one at a time.
  if (line.size() <= PIPE_BUF) {
    write_all(line);
    return;
  }
  std::lock_guard lock(sink_mutex());
  write_all(line);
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
