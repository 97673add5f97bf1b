#include "backend/synthesis.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "backend/audio_stream.h"
#include "backend/gathered_audio.h"
#include "backend/record_loop.h"
#include "backend/http_client.h"
#include "backend/uuid.h"
#include "common/json_writer.h"
#include "common/logger.h"

namespace kestrova::backend {

std::string readErrorBody(ByteSource& body) {
  std::string answer;
  char chunk[16384];
  // One byte past the cap tells a body cut short from one that just fits.
  while (answer.size() <= kMaxErrorBody) {
    const std::size_t want = std::min(sizeof chunk, kMaxErrorBody + 1 - answer.size());
    Result<std::size_t> got = body.read(chunk, want);
    if (!got.ok() || got.value() == 0) return answer;  // a broken body: as far as it arrived
    answer.append(chunk, got.value());
  }
  answer.resize(kMaxErrorBody);
  answer += kErrorBodyCut;
  return answer;
}

int speechRate(double speed) {
  if (speed <= 0.5) return -50;
  if (speed >= 2.0) return 100;
  if (std::isnan(speed)) return 0;  // the handler never passes one; keeps the cast defined
  // Subtract first, then scale, then truncate: 0.8 gives -19.
  const double rate = (speed - 1.0) * 100.0;
  return static_cast<int>(rate);
}

std::string additionsText(const VendorAdditions& additions) {
  json::Object object;
  if (additions.options != nullptr) object = *additions.options;
  // Only the list's first item counts with the vendor, so the request's instruction replaces
  // whatever list the operator wrote.
  if (!additions.styleInstruction.empty()) {
    object.insert_or_assign("context_texts", json::Array{json::Value(additions.styleInstruction)});
  }
  if (object.empty()) return {};
  return json::write(json::Value(std::move(object)));
}

std::string synthesisRequestBody(std::string_view speaker, std::string_view text, int rate,
                                 std::string_view format, const VendorAdditions& additions,
                                 CaptionRequest captions) {
  json::Object audioParams{{"format", format}, {"sample_rate", 24000}, {"speech_rate", rate}};
  if (captions == CaptionRequest::timestamp) audioParams.emplace("enable_timestamp", true);
  if (captions == CaptionRequest::subtitle) audioParams.emplace("enable_subtitle", true);
  json::Object reqParams{
      {"audio_params", std::move(audioParams)}, {"speaker", speaker}, {"text", text}};
  if (std::string extra = additionsText(additions); !extra.empty()) {
    reqParams.emplace("additions", std::move(extra));
  }
  json::Object root{{"namespace", "BidirectionalTTS"},
                    {"req_params", std::move(reqParams)},
                    {"user", json::Object{{"uid", "uid"}}}};
  return json::write(json::Value(std::move(root)));
}

namespace {

// A failure the vendor's answer caused, as opposed to the caller's going or pace.
bool vendorsFault(ErrorKind kind) {
  return kind != ErrorKind::cancelled && kind != ErrorKind::too_slow &&
         kind != ErrorKind::over_budget;
}

// The vendor's id of a failed exchange, which its support asks for. The text format's
// failure lines keep the shapes that parsers match, so it follows them on a line of its own;
// the JSON lines carry it as an attribute already.
void logVendorLogId(std::string_view logId) {
  if (logId.empty() || logger::format_in_use() != logger::Format::text) return;
  KLOG("TTS vendor log id: %s", logId);
}

}  // namespace

Result<SynthesisResult> synthesis(const SynthesisResources& parts, const ByteDanceTTSConfig& config,
                                  std::string_view text, double speed, Cancellation* cancel) {
  SynthesisRequest request;
  request.text = text;
  request.speed = speed;
  return synthesis(parts, config, request, cancel);
}

Result<SynthesisResult> synthesis(const SynthesisResources& parts, const ByteDanceTTSConfig& config,
                                  const SynthesisRequest& request, Cancellation* cancel) {
  AudioPieces audio(parts.pools->audioBlocks);
  GatheredAudio sink(audio);
  Result<SynthesisSummary> summary = synthesis(parts, config, request, sink, cancel);
  if (!summary.ok()) return summary.error();
  return SynthesisResult{std::move(audio), std::move(summary.value().requestId)};
}

Result<SynthesisSummary> synthesis(const SynthesisResources& parts, const ByteDanceTTSConfig& config,
                                   const SynthesisRequest& request, SynthesisSink& sink,
                                   Cancellation* cancel) {
  Result<std::string> requestId =
      request.requestId.empty() ? newUUIDv4() : Result<std::string>(std::string(request.requestId));
  if (!requestId.ok()) return requestId.error();
  // This exchange's lines (its failures, its usage) carry its id in the JSON format.
  logger::Context context;
  context.request_id = requestId.value();
  context.trace_id = request.traceId;
  const logger::Scope scope(context);
  const int rate = speechRate(request.speed);
  const std::string_view speaker = request.speaker.empty() ? config.speaker : request.speaker;
  const std::string body = synthesisRequestBody(speaker, request.text, rate, request.format,
                                                request.additions, request.captions);
  HeaderMap headers{
      {"Content-Type", "application/json"},
      {"Connection", "keep-alive"},
      {"X-Api-Resource-Id", config.resourceId},
      {"X-Api-Request-Id", requestId.value()},
      {"X-Api-Key", config.apiKey},
  };
  if (request.wantUsage) headers.emplace("X-Control-Require-Usage-Tokens-Return", "*");

  Result<HttpResponse> posted =
      parts.client->postStream(config.url, headers, body, config.timeout, cancel);
  if (!posted.ok()) {
    if (posted.error().kind == ErrorKind::cancelled) return posted.error();
    KLOG("http post fail: %v", posted.error());
    return with_kind(posted.error(), ErrorKind::transport);
  }
  HttpResponse& response = posted.value();
  // From here on the exchange's lines also carry the vendor's id of it.
  logger::Context vendorContext;
  vendorContext.vendor_log_id = response.logId;
  const logger::Scope vendorScope(vendorContext);

  if (response.status != 200) {
    std::string answer = readErrorBody(response.body);
    response.body.close();
    KLOG("TTS service error: status=%d, body=%s", response.status, answer);
    logVendorLogId(response.logId);
    return make_error(format("TTS service error: status %d", response.status),
                      ErrorKind::upstream_status);
  }

  SynthesisSummary summary;
  summary.requestId = std::move(requestId.value());
  AudioTally tally{0, config.maxAudioBytes};
  Status read = readRecords(response.body, parts.pools->lineBuffers, sink, tally, summary);
  response.body.close();
  if (!read.ok()) {
    if (vendorsFault(read.error().kind)) logVendorLogId(response.logId);
    return read.error();
  }
  if (tally.bytes == 0) {
    logVendorLogId(response.logId);
    return make_error("no audio data received", ErrorKind::empty);
  }
  summary.audioBytes = tally.bytes;
  return summary;
}

}  // namespace kestrova::backend
