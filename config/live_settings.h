// The settings as requests see them: one immutable snapshot behind an atomic pointer. A request
// takes the snapshot once and keeps it to its end, so that it sees one whole set of settings
// and a synthesis keeps the vendor settings it started with, whatever is swapped in meanwhile;
// a reload swaps in a whole new snapshot. load() and replace() are safe from any thread and
// take no lock of the caller's.
#pragma once

#include <atomic>
#include <memory>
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
  std::shared_ptr<const Settings> load() const { return current_.load(std::memory_order_acquire); }
  void replace(Settings next) {
    current_.store(std::make_shared<const Settings>(std::move(next)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const Settings>> current_;
};

}  // namespace kestrova::config
