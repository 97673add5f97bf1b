// Secrets handed over as files rather than as the environment: BYTEDANCE_TTS_API_KEY_FILE and
// OPENAI_TTS_API_KEY_FILE name files that hold what the variables would. This reads and checks
// them, at start and at every reload; the errors name a variable and a path, never what the
// file holds. Blocking file reads: the main task only, never an I/O thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrova::config {

// A secret's variable and the variable that names its file.
struct SecretVariable {
  const char* name;
  const char* fileName;
};
inline constexpr SecretVariable kVendorKey{"BYTEDANCE_TTS_API_KEY", "BYTEDANCE_TTS_API_KEY_FILE"};
inline constexpr SecretVariable kCallerKeys{"OPENAI_TTS_API_KEY", "OPENAI_TTS_API_KEY_FILE"};

// The most a secret file may hold: keys are tens of bytes, a list of them a few KiB.
inline constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;

// Reads a whole file: a regular file (a symbolic link to one is followed) of at most
// kMaxSecretFileBytes. A directory, a FIFO or a device is an error, and is never waited on.
using FileReader = std::function<Result<std::string>(const std::string& path)>;
Result<std::string> readSecretFile(const std::string& path);

// The vendor key of a file: its text with surrounding white space (a final line feed
// included) removed.
std::string vendorKeyOf(std::string_view text);
// The caller keys of a file: pieces between commas or line feeds, white space around each
// removed; blank pieces and lines starting with '#' are ignored.
std::vector<std::string> callerKeysOf(std::string_view text);

// What the secret files hold, for those whose _FILE variable is set.
struct SecretValues {
  std::optional<std::string> vendorKey;
  std::optional<std::vector<std::string>> callerKeys;
  std::optional<Error> vendorError;  // the vendor key file was set and is of no use
  std::optional<Error> callerError;  // the caller keys file was set and is of no use
  // The paths of the files that are set, for a watch.
  std::vector<std::string> paths;

  bool any() const { return !paths.empty(); }
};

// Reads the files the _FILE variables name. A variable set together with its _FILE, a file that
// cannot be read and a file that holds no key are errors of that secret. An empty caller keys
// file never means "every caller": only an unset OPENAI_TTS_API_KEY means that.
SecretValues readSecretValues(const std::function<std::string(const char*)>& lookup,
                              const FileReader& readFile = readSecretFile);

}  // namespace kestrova::config
