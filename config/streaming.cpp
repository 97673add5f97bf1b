// KESTROVA_STREAM_AUDIO: whether every reply is streamed in chunks, read once at start-up.
#include "config/config.h"

namespace kestrova::config {

Result<bool> readStreamAudio(const Lookup& lookup) {
  const std::string setting = lookup("KESTROVA_STREAM_AUDIO");
  if (setting.empty()) return false;
  const auto on = parseSwitch(setting);
  if (!on) {
    return make_error("KESTROVA_STREAM_AUDIO must be 1, true, on or yes (or 0, false, off, no)");
  }
  return *on;
}

}  // namespace kestrova::config
