// The start-up configuration: the environment turned into one Settings value, once, on the
// main thread, before the service is built; the service hands its parts what they use and
// nothing else reads the environment.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/tts_config.h"
#include "backend/voices.h"
#include "common/result.h"
#include "config/redis_url.h"

namespace kestrova::config {

struct StartTime {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;
};

// Optional settings for running several instances; all unset: one instance with local limits
// and no metrics page, exactly as without them.
struct FleetSettings {
  std::optional<RedisEndpoint> redis;  // KESTROVA_REDIS_URL: share the rate windows there
  std::string prefix = "kestrova:";    // KESTROVA_REDIS_PREFIX: the prefix of every key
  int maxConcurrent = 0;               // KESTROVA_FLEET_MAX_CONCURRENT; 0: no fleet cap
  bool metrics = false;                // KESTROVA_METRICS: serve GET /metrics
  bool metricsNeedKey = false;         // KESTROVA_METRICS=keys: only to accepted caller keys
  // KESTROVA_IO_THREADS: threads that run the server's io_context. One by default: a thread
  // of its own serves /health near nginx's one worker, where threads sharing one io_context
  // spend their time on its lock; a fleet scales by instances.
  int ioThreads = 1;
  // KESTROVA_RATE_LIMIT: admitted requests per window, local and shared; unset: the
  // built-in speech::kRequestsPerWindow.
  std::optional<int> rateLimit;
  // KESTROVA_RATE_LIMIT_BY=key: one window per accepted caller key instead of per client
  // address (only while caller keys are configured).
  bool rateByKey = false;
};
// The value of an environment variable; unset and empty are alike.
std::string getenv_text(const char* name);

// Where the settings are read from: the text of a variable by its name, empty when unset.
// The program reads its environment (getenv_text); a test may give a table of its own.
using Lookup = std::function<std::string(const char* name)>;

// Everything the service takes from the environment.
struct Settings {
  StartTime startTime;
  // The BYTEDANCE_TTS_ variables; empty values when they were not all set.
  backend::ByteDanceTTSConfig tts;
  // The first setting that was wrong; speech is refused while there is one.
  std::optional<Error> configError;
  // Whether the three required BYTEDANCE_TTS_ variables are set: the health report's flag.
  // The service never changes its environment, so this reading holds for its whole life.
  bool allRequiredVarsSet = false;
  std::vector<std::string> apiKeys;                     // OPENAI_TTS_API_KEY; empty: every caller
  std::vector<boost::asio::ip::address> trustedProxies;  // TRUSTED_PROXIES
  std::vector<backend::Voice> voices;                    // KESTROVA_VOICES; empty when unset
  bool responseFormats = false;                          // KESTROVA_RESPONSE_FORMATS
  bool streamAudio = false;                              // KESTROVA_STREAM_AUDIO
  FleetSettings fleet;
  std::string port = "8080";   // PORT
  std::string listenAddress;   // KESTROVA_LISTEN_ADDRESS; empty: every local address
};

// Reads the whole environment, in the order and with the log lines of start-up: the caller
// keys, the vendor settings (whose URL `backendURL` gives, called after the keys are read),
// the fleet settings, the voices and the response formats (the first failure of these is
// the configuration error and ends their reading), the configuration result, the trusted
// proxies and the listener.
Settings readSettings(const std::function<std::string()>& backendURL,
                      const Lookup& lookup = getenv_text);

// Reads OPENAI_TTS_API_KEY and logs how many keys there are.
std::vector<std::string> readAPIKeys(const Lookup& lookup = getenv_text);

// Reads the BYTEDANCE_TTS_ variables, with the URL `backendURL` (a constant of the program's
// build); an error names the missing variables.
Result<backend::ByteDanceTTSConfig> readTTSConfig(std::string_view backendURL,
                                                  const Lookup& lookup = getenv_text);

// Reads the KESTROVA_ fleet and tuning variables; an error says which one is wrong (never
// repeating a URL, which may hold a password).
Result<FleetSettings> readFleetSettings(const Lookup& lookup = getenv_text);

// Reads KESTROVA_VOICES; an error says which entry is wrong.
Result<std::vector<backend::Voice>> readVoices(const Lookup& lookup = getenv_text);

// Reads KESTROVA_RESPONSE_FORMATS; an error when it is no yes or no.
Result<bool> readResponseFormats(const Lookup& lookup = getenv_text);

// Reads KESTROVA_STREAM_AUDIO: whether every reply is streamed; an error when it is no yes or no.
Result<bool> readStreamAudio(const Lookup& lookup = getenv_text);

// IP addresses separated by commas, white space around each removed; empty entries and
// entries that are not addresses are dropped (they match no peer).
std::vector<boost::asio::ip::address> parseTrustedProxies(std::string_view setting);

// An on/off setting: 1, true, on or yes; 0, false, off or no; nullopt for anything else.
std::optional<bool> parseSwitch(std::string_view text);

// A whole decimal number from `low` to `high`, the whole text; nullopt for anything else.
std::optional<int> parseIntegerIn(std::string_view text, int low, int high);

}  // namespace kestrova::config
