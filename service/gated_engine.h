// An engine whose syntheses pass the service's gate (lifecycle.h): each runs inside it, and
// one that comes after the gate closed ends as cancelled before it starts. Safe from any
// thread.
#pragma once

#include "backend/engine.h"
#include "service/lifecycle.h"

namespace kestrova::service {

class GatedEngine final : public backend::SpeechEngine {
 public:
  GatedEngine(backend::SpeechEngine& inner, Lifecycle& life) : inner_(inner), life_(life) {}

  Result<backend::SynthesisSummary> run(const backend::SynthesisRequest& request,
                                        backend::SynthesisSink& sink,
                                        Cancellation& cancel) override {
    const Lifecycle::Pass pass = life_.enter(cancel);
    return inner_.run(request, sink, cancel);
  }

 private:
  backend::SpeechEngine& inner_;
  Lifecycle& life_;
};

}  // namespace kestrova::service
