// KESTROVA_VOICES: the voices a request may name, read once at start-up.
#include "backend/voices.h"
#include "config/config.h"

namespace kestrova::config {

Result<std::vector<backend::Voice>> readVoices(const Lookup& lookup) {
  const std::string setting = lookup("KESTROVA_VOICES");
  if (setting.empty()) return std::vector<backend::Voice>{};
  return backend::parseVoices(setting);
}

}  // namespace kestrova::config
