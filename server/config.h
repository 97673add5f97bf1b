// The configuration of the process, read once from the environment during start-up on the
// main thread, before the server accepts requests; afterwards only read, without locking,
// from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/tts_config.h"
#include "common/result.h"

namespace kestrova::server {

struct StartTime {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;
};

extern backend::ByteDanceTTSConfig ttsConfig;
extern std::optional<Error> configError;
extern std::vector<std::string> apiKeys;
extern StartTime startTime;

void recordStartTime();

// Reads OPENAI_TTS_API_KEY into apiKeys and logs how many keys there are.
void initAPIKeys();

// Reads the BYTEDANCE_TTS_ variables into ttsConfig, whose URL becomes `backendURL` (a
// constant of the program's build); an error names the missing variables.
Status initTTSConfig(std::string_view backendURL);

// The value of an environment variable; unset and empty are alike.
std::string getenv_text(const char* name);

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kestrova::server
