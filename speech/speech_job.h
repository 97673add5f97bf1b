// One admitted synthesis as the reply that runs it receives it: what the vendor is asked, the
// format plan, the client it is recorded and charged for, and the ticket it holds.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backend/synthesis.h"
#include "config/settings.h"
#include "speech/captions.h"
#include "speech/format_plan.h"
#include "speech/ticket.h"

namespace kestrova::speech {

struct SpeechJob {
  // Its views are into the handler's request, which outlives the reply.
  backend::SynthesisRequest request;
  FormatPlan plan;
  std::string clientIP;   // of the log lines
  std::string budgetKey;  // whose share of the reply budget its audio is charged to
  std::string keyLabel;   // of its billed words (Caller::keyLabel)
  Ticket ticket;          // given back when the vendor exchange ends
  // The request's snapshot of the settings, which `request.vendor` points into.
  std::shared_ptr<const config::Settings> settings;
  // The captioned route's reply, with its cue format; none: the audio itself.
  std::optional<CaptionFormat> captioned;
  // A stream of events carries each sentence record as a caption event.
  bool captionEvents = false;
};

}  // namespace kestrova::speech
