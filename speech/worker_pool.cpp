/*
 * Jobs wait in one first-in, first-out queue; a worker takes the front job under the mutex and
 * runs it with the mutex released, so a long job holds up neither submitters nor other workers.
 * Destruction raises a flag, wakes the threads and joins them, and a thread returns once the queue
 * is empty.
 */
#include "speech/worker_pool.h"

#include <exception>
#include <string>

#include "common/live_tasks.h"
#include "common/logger.h"

namespace kestrova::speech {

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    // Set under the mutex, so that a worker that has just found nothing to do cannot miss the
    // wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

Error WorkerPool::job_failure(const char* what) {
  KLOG("synthesis job failed with an exception: %s", what);
  return make_error(std::string("synthesis job failed with an exception: ") + what);
}

void WorkerPool::work() {
  LiveTask live_task;
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Tests the queue, not `stopping_`: jobs still queued at the stop are run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // An exception that left the thread function would end the process.
    try {
      job();
    } catch (const std::exception& e) {
      KLOG("worker job failed with an exception: %s", e.what());
    } catch (...) {
      KLOG("worker job failed with an exception: %s", "unknown exception");
    }
  }
}

}  // namespace kestrova::speech
