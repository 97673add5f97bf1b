#include "speech/speech_handler.h"

#include <utility>
#include <variant>

#include <memory>
#include <optional>
#include "common/traceparent.h"
#include "speech/admission.h"
#include "speech/format_plan.h"
#include "speech/openai_request.h"
#include "speech/refusals.h"
#include "speech/speech_job.h"
#include "speech/stream_reply.h"
#include "speech/whole_reply.h"

namespace kestrova::speech {

namespace {

// What the vendor is asked for word times, when a reply uses them.
backend::CaptionRequest captionRequest(config::Captions captions) {
  switch (captions) {
    case config::Captions::timestamp:
      return backend::CaptionRequest::timestamp;
    case config::Captions::subtitle:
      return backend::CaptionRequest::subtitle;
    case config::Captions::off:
      break;
  }
  return backend::CaptionRequest::none;
}

// The steps in the order the contract gives them: method, admission (key, configuration,
// rate, memory), the body and its input, the format plan, the ticket, then the reply that
// runs the synthesis. A request that is both busy and malformed so gets its 400 or 413.
server::Awaitable<void> serveSpeech(const SpeechDependencies& deps, server::ResponseWriter& w,
                                    server::Request& r, bool captioned) {
  RefusalDetail detail;
  const auto refused = [&](Refused why) { return refuse(deps.metrics, w, why, detail); };
  if (r.method() != "POST") {
    co_await refused(Refused::method);
    co_return;
  }
  // One snapshot for the whole request: it sees one set of settings, and its synthesis keeps
  // the vendor settings it started with.
  std::shared_ptr<const config::Settings> settings = deps.settings->load();
  const Caller caller = callerOf(*settings, r);
  detail.clientIP = caller.clientIP;
  if (settings->configError) detail.value = settings->configError->message;
  if (const auto why = co_await admitCaller(deps, *settings, r, caller)) {
    co_await refused(*why);
    co_return;
  }
  auto read = co_await readSpeechRequest(deps, *settings, r);
  if (const Refused* why = std::get_if<Refused>(&read)) {
    co_await refused(*why);
    co_return;
  }
  const OpenAITTSRequest& request = std::get<OpenAITTSRequest>(read);
  std::optional<CaptionFormat> captionFormat;
  if (captioned) {
    captionFormat = request.captionFormatType.empty() || request.captionFormatType == "string"
                        ? parseCaptionFormat(request.captionFormat)
                        : std::nullopt;
    if (!captionFormat) {
      detail.value = request.captionFormat;
      co_await refused(Refused::caption_format);
      co_return;
    }
  }
  // A captioned reply is one JSON object, never a stream.
  auto planned = captioned ? planFormat(request.responseFormat, "", settings->responseFormats,
                                        false, w)
                           : planFormat(request.responseFormat, request.streamFormat,
                                        settings->responseFormats, settings->streamAudio, w);
  if (const Refused* why = std::get_if<Refused>(&planned)) {
    detail.value = *why == Refused::response_format ? request.responseFormat : request.streamFormat;
    co_await refused(*why);
    co_return;
  }
  const FormatPlan& plan = std::get<FormatPlan>(planned);
  // Only a voice the operator named reaches its speaker.
  const config::Voice* voice = config::findVoice(settings->voices, request.voice);
  backend::SynthesisRequest synthesis;
  synthesis.text = request.input;
  synthesis.speed = normalizeSpeed(request.speed);
  if (voice != nullptr) synthesis.speaker = voice->speaker;
  synthesis.format = plan.vendorFormat;
  synthesis.additions = {&settings->vendorAdditions, request.instructions};
  synthesis.vendor = &settings->tts;
  // The billed words are counted only where the vendor reports them.
  synthesis.wantUsage = settings->metrics;
  // Word times are asked for only by the replies that carry them.
  // A FLAC stream's audio is one piece at its end, so no caption could follow its audio.
  const bool captionEvents =
      plan.events && !plan.gatherWhole && settings->captions != config::Captions::off;
  if (captioned || captionEvents) synthesis.captions = captionRequest(settings->captions);
  // The caller's trace, for the synthesis's log lines; the frame outlives the synthesis.
  const std::optional<TraceParent> trace = parse_traceparent(r.header("traceparent"));
  if (trace) synthesis.traceId = trace->traceId;
  auto ticket = co_await takeTicket(deps);
  if (const Refused* why = std::get_if<Refused>(&ticket)) {
    if (deps.fleetGate) detail.fleetCap = deps.fleetGate->cap();
    co_await refused(*why);
    co_return;
  }
  SpeechJob job{synthesis,
                plan,
                caller.clientIP,
                caller.rateKey,
                caller.keyLabel,
                std::move(std::get<Ticket>(ticket)),
                std::move(settings),
                captionFormat,
                captionEvents};
  if (plan.streamed) {
    co_await streamReply(deps, w, r, std::move(job));
  } else {
    co_await wholeReply(deps, w, r, std::move(job));
  }
}

}  // namespace

server::Awaitable<void> openaiTTSHandler(const SpeechDependencies& deps, server::ResponseWriter& w,
                                         server::Request& r) {
  return serveSpeech(deps, w, r, false);
}

server::Awaitable<void> captionedSpeechHandler(const SpeechDependencies& deps,
                                               server::ResponseWriter& w, server::Request& r) {
  return serveSpeech(deps, w, r, true);
}

}  // namespace kestrova::speech
