// KESTROVA_RESPONSE_FORMATS: whether "response_format" chooses the audio, read once at start-up.
#include "config/config.h"

namespace kestrova::config {

Result<bool> readResponseFormats(const Lookup& lookup) {
  const std::string setting = lookup("KESTROVA_RESPONSE_FORMATS");
  if (setting.empty()) return false;
  const auto on = parseSwitch(setting);
  if (!on) {
    return make_error(
        "KESTROVA_RESPONSE_FORMATS must be 1, true, on or yes (or 0, false, off, no)");
  }
  return *on;
}

}  // namespace kestrova::config
