// An engine that keeps the cancellations of the syntheses it runs, for the service's stop.
// Safe from any thread.
#pragma once

#include <mutex>
#include <unordered_set>

#include "backend/engine.h"

namespace kestrova::service {

// The vendor's engine, with the cancellations of the syntheses in progress kept, so that a
// stop whose grace ran out can end them all, and those still to start, as though their
// clients had gone: no worker is then held by the vendor once the grace is over.
class AbandonableEngine final : public backend::SpeechEngine {
 public:
  explicit AbandonableEngine(backend::SpeechEngine& inner) : inner_(inner) {}

  Result<backend::SynthesisSummary> run(const backend::SynthesisRequest& request,
                                        backend::SynthesisSink& sink,
                                        Cancellation& cancel) override {
    {
      std::lock_guard lock(mutex_);
      running_.insert(&cancel);
      if (abandoned_) cancel.cancel();
    }
    auto result = inner_.run(request, sink, cancel);
    std::lock_guard lock(mutex_);
    running_.erase(&cancel);
    return result;
  }

  void abandonAll() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    for (Cancellation* cancel : running_) cancel->cancel();
  }

 private:
  backend::SpeechEngine& inner_;
  std::mutex mutex_;  // guards running_ and abandoned_
  std::unordered_set<Cancellation*> running_;
  bool abandoned_ = false;
};

}  // namespace kestrova::service
