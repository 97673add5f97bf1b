// One speech synthesis with the vendor's V3 unidirectional streaming endpoint: builds the
// request from the text and speed, posts it through the given client, reads the newline-delimited
// JSON stream and hands its events to a sink (synthesis_sink.h). Every failure is logged once,
// here.
// Safe to call from several threads at once; each call blocks its thread until the exchange
// is over, so call it from a worker thread, never from an I/O thread.
#pragma once

#include <string>
#include <string_view>

#include "backend/audio_stream.h"
#include "backend/byte_source.h"
#include "backend/http_client.h"
#include "backend/synthesis_sink.h"
#include "backend/tts_config.h"
#include "common/cancellation.h"
#include "common/json_writer.h"
#include "common/memory_budget.h"
#include "common/result.h"

namespace kestrova::backend {

// A synthesis gathered whole (GatheredAudio).
struct SynthesisResult {
  AudioPieces audio;  // the decoded chunks in arrival order; never empty
  std::string reqId;  // the X-Api-Request-Id this call generated
};

// The most of a failed answer's body that is read and logged; a longer one is cut there,
// marked with kErrorBodyCut, and its connection closed rather than read to the end.
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;
inline constexpr std::string_view kErrorBodyCut = "…(truncated)";

// The body of an answer with a status other than 200, for its log line, within the cap.
std::string readErrorBody(ByteSource& body);

// What goes into req_params.additions: the operator's options and a request's style
// instruction, which is sent as context_texts and takes the place of the operator's.
struct VendorAdditions {
  const json::Object* options = nullptr;  // KESTROVA_VENDOR_ADDITIONS; null: none
  std::string_view styleInstruction;      // empty: none
};

// Whether the vendor is asked for the times of the words (its sentence records): with
// enable_timestamp (its 1.0 voices) or enable_subtitle (its 2.0 voices).
enum class CaptionRequest { none, timestamp, subtitle };

// What one synthesis asks of the vendor; the views must outlive the call.
struct SynthesisRequest {
  std::string_view text;            // non-empty UTF-8
  double speed = 1.0;               // in 0.25..4.0
  std::string_view speaker;         // empty: the configured speaker
  std::string_view format = "wav";  // req_params.audio_params.format
  // Asks the vendor for its usage figures (X-Control-Require-Usage-Tokens-Return), which a
  // stream's last event names.
  bool wantUsage = false;
  // The X-Api-Request-Id to send; empty: a fresh one. A streamed reply names it in its head,
  // before the synthesis is over.
  std::string_view requestId;
  // The W3C trace id of the inbound request, for the exchange's log lines; empty: none.
  std::string_view traceId;
  // req_params.additions; the object lives in the request's snapshot of the settings.
  VendorAdditions additions;
  // Word times, as the sink's onSentence receives them; the audio is the same either way.
  CaptionRequest captions = CaptionRequest::none;
  // The vendor settings (key, resource, speaker, address, deadline) of the request's snapshot,
  // which outlives the synthesis; VendorEngine needs them.
  const ByteDanceTTSConfig* vendor = nullptr;
};

// What a synthesis uses besides its request, owned by the caller (the service) and outliving
// every call and every result: the client it posts through and the pools its answer is read
// into. Never null.
struct SynthesisResources {
  HttpClient* client = nullptr;
  StreamPools* pools = nullptr;
};

// Hands each record's audio to `sink` as it is decoded, each sentence record's marks, then the
// end; fails (kind empty) when no audio came. A `cancel` that is set ends the vendor exchange at
// once (see HttpClient::postStream) with an error of the kind ErrorKind::cancelled, which is
// left to the caller to log.
Result<SynthesisSummary> synthesis(const SynthesisResources& parts, const ByteDanceTTSConfig& config,
                                   const SynthesisRequest& request, SynthesisSink& sink,
                                   Cancellation* cancel = nullptr);

// The same, gathered whole into blocks of the parts' pool.
Result<SynthesisResult> synthesis(const SynthesisResources& parts, const ByteDanceTTSConfig& config,
                                  const SynthesisRequest& request, Cancellation* cancel = nullptr);

// The same with the configured speaker.
Result<SynthesisResult> synthesis(const SynthesisResources& parts, const ByteDanceTTSConfig& config,
                                  std::string_view text, double speed,
                                  Cancellation* cancel = nullptr);

// The vendor's "speech_rate" for a speed: -50 up to 0.5, 100 from 2.0, otherwise
// (speed - 1.0) * 100.0 truncated toward zero.
int speechRate(double speed);

// The text of req_params.additions, which the vendor takes as a JSON object serialised into a
// string: the operator's options with context_texts set to the style instruction, written as
// every JSON of the service; empty when there is nothing to send.
std::string additionsText(const VendorAdditions& additions);

// The request body for the text at a speech rate in an audio format: compact JSON with sorted
// keys, no final line feed. No bit rate is sent: the vendor's default stands. With nothing in
// `additions`, req_params has no "additions" member; `captions` adds "enable_timestamp":true or
// "enable_subtitle":true to req_params.audio_params, and with none there is neither.
std::string synthesisRequestBody(std::string_view speaker, std::string_view text, int rate,
                                 std::string_view format = "wav",
                                 const VendorAdditions& additions = {},
                                 CaptionRequest captions = CaptionRequest::none);

}  // namespace kestrova::backend
