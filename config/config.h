// The start-up configuration: the environment turned into settings, once, on the main thread,
// before the server accepts requests; afterwards only read, without locking, from any thread.
// tts_server hands these settings to the parts that use them; nothing else reads them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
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

extern backend::ByteDanceTTSConfig ttsConfig;
extern std::optional<Error> configError;
extern std::vector<std::string> apiKeys;
extern std::vector<boost::asio::ip::address> trustedProxies;
extern StartTime startTime;
// KESTROVA_VOICES; empty when unset.
extern std::vector<backend::Voice> voices;
// KESTROVA_RESPONSE_FORMATS; false when unset.
extern bool responseFormats;
// KESTROVA_STREAM_AUDIO; false when unset.
extern bool streamAudio;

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
extern FleetSettings fleetSettings;

void recordStartTime();

// Reads OPENAI_TTS_API_KEY into apiKeys and logs how many keys there are.
void initAPIKeys();

// Reads the BYTEDANCE_TTS_ variables into ttsConfig, whose URL becomes `backendURL` (a
// constant of the program's build); an error names the missing variables.
Status initTTSConfig(std::string_view backendURL);

// Reads the KESTROVA_ fleet and tuning variables into fleetSettings; an error says which one
// is wrong (never repeating a URL, which may hold a password).
Status initFleetSettings();

// Reads KESTROVA_VOICES into voices; an error says which entry is wrong.
Status initVoices();

// Reads KESTROVA_RESPONSE_FORMATS into responseFormats; an error when it is no yes or no.
Status initResponseFormats();

// Reads KESTROVA_STREAM_AUDIO into streamAudio; an error when it is no yes or no.
Status initStreamAudio();

// Reads TRUSTED_PROXIES into trustedProxies.
void initTrustedProxies();

// IP addresses separated by commas, white space around each removed; empty entries and
// entries that are not addresses are dropped (they match no peer).
std::vector<boost::asio::ip::address> parseTrustedProxies(std::string_view setting);

// The value of an environment variable; unset and empty are alike.
std::string getenv_text(const char* name);

// An on/off setting: 1, true, on or yes; 0, false, off or no; nullopt for anything else.
std::optional<bool> parseSwitch(std::string_view text);

// A whole decimal number from `low` to `high`, the whole text; nullopt for anything else.
std::optional<int> parseIntegerIn(std::string_view text, int low, int high);

}  // namespace kestrova::config
