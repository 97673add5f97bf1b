// Count of the tasks alive in the process, shown as "goroutines" in the health report. The
// main thread, each I/O and worker thread and each connection's session holds one LiveTask
// guard for its lifetime. Both the guard and liveTasks() are safe from any thread.
#pragma once

#include <cstdint>

namespace kestrova {

class LiveTask {
 public:
  LiveTask();
  ~LiveTask();
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;
};

// Guards alive at the moment of the call.
std::int64_t liveTasks();

}  // namespace kestrova
