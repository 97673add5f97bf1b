// The settings as requests see them: one immutable snapshot behind a shared pointer. A request
// takes the snapshot once and keeps it to its end, so that it sees one whole set of settings
// and a synthesis keeps the vendor settings it started with, whatever is swapped in meanwhile;
// a reload swaps in a whole new snapshot. load() and replace() are safe from any thread; the
// lock they take is held only while the pointer is copied (one reference count), never while
// a snapshot is built or read. A lock rather than std::atomic<std::shared_ptr>: libstdc++ 12
// builds that one on a lock bit that ThreadSanitizer cannot see, so every reload looked like a
// race.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "config/settings.h"

namespace kestrova::config {

class LiveSettings {
 public:
  explicit LiveSettings(Settings initial)
      : current_(std::make_shared<const Settings>(std::move(initial))) {}
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  // Never null.
  std::shared_ptr<const Settings> load() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  void replace(Settings next) {
    std::shared_ptr<const Settings> fresh = std::make_shared<const Settings>(std::move(next));
    std::lock_guard lock(mutex_);
    current_.swap(fresh);
    // The old snapshot is released after the lock, by `fresh`, when no request holds it.
  }

 private:
  mutable std::mutex mutex_;  // guards current_
  std::shared_ptr<const Settings> current_;
};

}  // namespace kestrova::config
