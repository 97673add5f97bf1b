// KESTROVA_RESPONSE_FORMATS: whether "response_format" chooses the audio, read once at start-up.
#include "config/config.h"

namespace kestrova::config {

bool responseFormats = false;

Status initResponseFormats() {
  const std::string setting = getenv_text("KESTROVA_RESPONSE_FORMATS");
  responseFormats = false;
  if (setting.empty()) return {};
  if (setting == "1" || setting == "true" || setting == "on" || setting == "yes") {
    responseFormats = true;
  } else if (!(setting == "0" || setting == "false" || setting == "off" || setting == "no")) {
    return make_error(
        "KESTROVA_RESPONSE_FORMATS must be 1, true, on or yes (or 0, false, off, no)");
  }
  return {};
}

}  // namespace kestrova::config
