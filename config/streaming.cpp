// KESTROVA_STREAM_AUDIO: whether every reply is streamed in chunks, read once at start-up.
#include "config/config.h"

namespace kestrova::config {

bool streamAudio = false;

Status initStreamAudio() {
  const std::string setting = getenv_text("KESTROVA_STREAM_AUDIO");
  streamAudio = false;
  if (setting.empty()) return {};
  const auto on = parseSwitch(setting);
  if (!on) {
    return make_error("KESTROVA_STREAM_AUDIO must be 1, true, on or yes (or 0, false, off, no)");
  }
  streamAudio = *on;
  return {};
}

}  // namespace kestrova::config
