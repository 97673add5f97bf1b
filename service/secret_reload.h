// Reading the secret files again while the service runs, on SIGHUP or when a file changes, and
// swapping the keys in whole into the live settings: a request sees the old keys or the new
// ones, never a mix, and a synthesis in flight keeps the vendor key it started with. A file
// that is missing, unreadable or empty keeps the keys in force, logged once per change with
// its path and never its content. Blocking file reads: the main task only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/live_settings.h"
#include "config/secret_files.h"
#include "observability/metrics/metrics.h"

namespace kestrova::service {

class SecretReloader {
 public:
  // `metrics` may be null; the environment is read through `lookup` at every reload.
  SecretReloader(config::LiveSettings& live, observability::Metrics* metrics,
                 config::Lookup lookup = config::getenv_text,
                 config::FileReader readFile = config::readSecretFile);

  // Whether a _FILE variable names a secret's file, so that there is something to watch.
  bool watching() const { return !stamps_.empty(); }
  // Reads the files again and swaps the keys in if they are of use; `why` names the cause in
  // the log line.
  void reload(std::string_view why);
  // Looks at the files (following symbolic links, so that a swapped link is seen) and reloads
  // when one is no longer the file it was.
  void reloadIfChanged();

 private:
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stampOf(const std::string& path);

  config::LiveSettings& live_;
  observability::Metrics* metrics_;
  config::Lookup lookup_;
  config::FileReader readFile_;
  std::vector<std::pair<std::string, Stamp>> stamps_;
  std::string lastFailure_;  // logged once, until it changes or a reload succeeds
};

}  // namespace kestrova::service
