// What runs one synthesis for a reply: the reply gives its sink, the engine hands it the
// synthesis's events (synthesis_sink.h) and says how it ended. The vendor's exchange is one
// engine (synthesis.h); a test's scripted engine or a cache that replays events are others.
// run() blocks its thread until the synthesis is over: call it on a worker, never on an I/O
// thread. An engine is shared by every request, so run() is safe from several threads.
#pragma once

#include "backend/synthesis.h"
#include "backend/synthesis_sink.h"
#include "common/cancellation.h"
#include "common/result.h"

namespace kestrova::backend {

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // A `cancel` that is set should end the synthesis soon, with an error of the kind
  // ErrorKind::cancelled. A synthesis that hands on no audio fails (kind empty).
  virtual Result<SynthesisSummary> run(const SynthesisRequest& request, SynthesisSink& sink,
                                       Cancellation& cancel) = 0;
};

// The vendor's exchange (synthesis()) through the parts it is built with, which outlive it,
// with the vendor settings each request carries (SynthesisRequest::vendor).
class VendorEngine final : public SpeechEngine {
 public:
  explicit VendorEngine(SynthesisResources parts) : parts_(parts) {}
  Result<SynthesisSummary> run(const SynthesisRequest& request, SynthesisSink& sink,
                               Cancellation& cancel) override {
    if (request.vendor == nullptr) return make_error("no vendor settings for the synthesis");
    return synthesis(parts_, *request.vendor, request, sink, &cancel);
  }

 private:
  SynthesisResources parts_;
};

}  // namespace kestrova::backend
