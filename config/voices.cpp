// KESTROVA_VOICES: the voices a request may name, read once at start-up.
#include "backend/voices.h"
#include "config/config.h"

namespace kestrova::config {

std::vector<backend::Voice> voices;

Status initVoices() {
  const std::string setting = getenv_text("KESTROVA_VOICES");
  if (setting.empty()) {
    voices.clear();
    return {};
  }
  auto parsed = backend::parseVoices(setting);
  if (!parsed.ok()) return parsed.error();
  voices = std::move(parsed.value());
  return {};
}

}  // namespace kestrova::config
