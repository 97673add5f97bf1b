// Captures the process logger's lines for the backend's tests and hands back their messages
// (the text after "file.cpp:123: ", without the final line feed). Safe from any thread while
// installed; restores standard error when destroyed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"

namespace kestrova::backend::testing {

class LogCapture {
 public:
  LogCapture() {
    logger::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logger::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(messageOf(line));
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  static std::string messageOf(const std::string& line) {
    const auto source = line.find(".cpp:");
    const auto colon = source == std::string::npos ? source : line.find(": ", source);
    std::string message = colon == std::string::npos ? line : line.substr(colon + 2);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kestrova::backend::testing
