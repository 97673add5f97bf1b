// The start-up configuration: the environment read once, on the main thread, into one Settings
// value and the notices the reading leaves for the log; the service hands on what each of its
// members uses, and nothing else reads the environment.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/parse.h"
#include "config/secret_files.h"
#include "config/settings.h"

namespace kestrova::config {

// The value of an environment variable; unset and empty are alike.
std::string getenv_text(const char* name);

// Where the settings are read from: the text of a variable by its name, empty when unset.
// The program reads its environment (getenv_text); a test may give a table of its own.
using Lookup = std::function<std::string(const char* name)>;

enum class NoticeKind {
  note,     // what was read: the number of caller keys, a configuration without error
  warning,  // a setting the service works around: no caller keys, an unusable timeout
  failure,  // the configuration error, and what it means for the service
};

// One start-up log line that the reading leaves behind, whole as it is logged.
struct Notice {
  NoticeKind kind;
  std::string text;

  bool operator==(const Notice&) const = default;
};

// What a reading of the environment gives: the settings, and its notices in their order.
struct Reading {
  Settings settings;
  std::vector<Notice> notices;
};

// The vendor's address as the program's build gives it, with what finding it has to say
// (a simulator build's unusable KESTROVA_SIM_PORT).
struct VendorURL {
  std::string url;
  std::vector<Notice> notices;
};

// Reads the whole environment, with no side effect but calling `lookup` and `vendorURL`:
// the caller keys, the vendor settings (whose address `vendorURL` gives, called after the
// keys are read), the fleet settings, the voices, the response formats and the streaming
// switch (the first wrong setting of these is the configuration error: its group keeps its
// defaults and the groups after it are not read), then the trusted proxies and the listener.
// BYTEDANCE_TTS_API_KEY_FILE and OPENAI_TTS_API_KEY_FILE name files read with `readFile`
// (config/secret_files.h), whose keys stand for their variables'.
Reading readSettings(const std::function<VendorURL()>& vendorURL,
                     const Lookup& lookup = getenv_text,
                     const FileReader& readFile = readSecretFile);

// Writes each notice as one log line, in their order: the start-up lines of the reading.
void logNotices(const std::vector<Notice>& notices);

}  // namespace kestrova::config
