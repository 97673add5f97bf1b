/*
 * Settles the container first, then the stream format, then whether the reply can stream, since
 * the format asked of the vendor depends on all of these.
 */
#include "speech/format_plan.h"

namespace kestrova::speech {

std::variant<FormatPlan, Refused> planFormat(std::string_view responseFormat,
                                             std::string_view streamFormat, bool responseFormats,
                                             bool streamAudio, server::ResponseWriter& w) {
  FormatPlan plan;
  plan.format = {"wav", "wav", "audio/wav", audio::Conversion::kNone};
  // The vendor is not called for a format it cannot make.
  if (responseFormats) {
    const auto chosen = audio::chooseFormat(responseFormat);
    if (!chosen) return Refused::response_format;
    plan.format = *chosen;
  }
  plan.events = streamFormat == "sse";
  if (!plan.events && !streamFormat.empty() && streamFormat != "audio") {
    return Refused::stream_format;
  }
  // For events, stream_until_close() is asked only when can_stream() is false; plain audio never
  // falls back to it.
  plan.streamed = ((plan.events || streamAudio) && w.can_stream()) ||
                  (plan.events && w.stream_until_close());
  plan.vendorFormat = plan.format.vendor;
  if (plan.streamed) {
    // A whole WAV reply asks the vendor for "wav", a streamed one for "pcm".
    plan.streamWavHeader = !responseFormats || plan.format.conversion == audio::Conversion::kWav;
    if (plan.streamWavHeader) plan.vendorFormat = "pcm";
    plan.gatherWhole = plan.format.conversion == audio::Conversion::kFlac;
  }
  return plan;
}

}  // namespace kestrova::speech
