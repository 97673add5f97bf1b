#include "common/live_tasks.h"

#include <atomic>

namespace kestrova {
namespace {

// Relaxed: the figure is informational and orders nothing else.
constinit std::atomic<std::int64_t> liveTaskCount{0};

}  // namespace

LiveTask::LiveTask() {
  liveTaskCount.fetch_add(1, std::memory_order_relaxed);
}

LiveTask::~LiveTask() {
  liveTaskCount.fetch_sub(1, std::memory_order_relaxed);
}

std::int64_t liveTasks() {
  return liveTaskCount.load(std::memory_order_relaxed);
}

}  // namespace kestrova
