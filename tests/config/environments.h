// Readings of the config tests: each from a table of variables, never the process's own
// environment, so the cases of a table cannot leak into one another.
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "config/config.h"

namespace kestrova::config {

using Variables = std::map<std::string, std::string>;

inline constexpr const char* kTestVendorURL = "https://vendor.test/api/v3/tts/unidirectional";

// The three vendor variables set, and `extra`: the groups after the vendor's are read only then.
inline Variables withVendor(Variables extra = {}) {
  extra.try_emplace("BYTEDANCE_TTS_API_KEY", "vendor-key");
  extra.try_emplace("BYTEDANCE_TTS_RESOURCE_ID", "resource-1");
  extra.try_emplace("BYTEDANCE_TTS_SPEAKER", "speaker-1");
  return extra;
}

inline Reading readVariables(const Variables& variables, VendorURL vendor = {kTestVendorURL, {}}) {
  return readSettings([&vendor] { return vendor; },
                      [&variables](const char* name) {
                        const auto found = variables.find(name);
                        return found == variables.end() ? std::string() : found->second;
                      });
}

inline void PrintTo(const Notice& notice, std::ostream* out) {
  const char* kind = notice.kind == NoticeKind::note      ? "note"
                     : notice.kind == NoticeKind::warning ? "warning"
                                                          : "failure";
  *out << kind << " \"" << notice.text << "\"";
}

}  // namespace kestrova::config
