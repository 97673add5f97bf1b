// The settings value: everything the service takes from its environment, as plain copyable
// data with nothing behind it (no logging, no locks), so that a copy may be shared read-only.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/json_writer.h"
#include "common/result.h"
#include "config/redis_url.h"
#include "config/vendor_settings.h"
#include "config/voices.h"

namespace kestrova::config {

struct StartTime {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;
};

// Optional settings for running several instances and the limits they share; all unset: one
// instance with local limits, exactly as without them.
struct FleetSettings {
  std::optional<RedisEndpoint> redis;  // KESTROVA_REDIS_URL: share the rate windows there
  std::string prefix = "kestrova:";    // KESTROVA_REDIS_PREFIX: the prefix of every key
  int maxConcurrent = 0;               // KESTROVA_FLEET_MAX_CONCURRENT; 0: no fleet cap
  // KESTROVA_RATE_LIMIT: admitted requests per window, local and shared; unset: the
  // built-in speech::kRequestsPerWindow.
  std::optional<int> rateLimit;
  // KESTROVA_RATE_LIMIT_BY=key: one window per accepted caller key instead of per client
  // address (only while caller keys are configured).
  bool rateByKey = false;
};

// KESTROVA_CAPTIONS: whether, and how, the vendor is asked for its word times: the option its
// 1.0 generation reads (timestamp) or its 2.0 generation's (subtitle).
enum class Captions { off, timestamp, subtitle };

// Everything the service takes from the environment.
struct Settings {
  StartTime startTime;
  // The BYTEDANCE_TTS_ variables; empty values when they were not all set.
  VendorSettings tts;
  // The first setting that was wrong; speech is refused while there is one.
  std::optional<Error> configError;
  // Whether the three required BYTEDANCE_TTS_ variables are set: the health report's flag.
  // The service never changes its environment, so this reading holds for its whole life.
  bool allRequiredVarsSet = false;
  std::vector<std::string> apiKeys;                      // OPENAI_TTS_API_KEY; empty: every caller
  // The caller keys file could not be used: no caller is accepted, whatever apiKeys holds.
  bool refuseEveryCaller = false;
  // A _FILE variable names a secret's file: a reload (SIGHUP, or a change of the file) reads it
  // again.
  bool secretsFromFiles = false;
  std::vector<boost::asio::ip::address> trustedProxies;  // TRUSTED_PROXIES
  std::vector<Voice> voices;                             // KESTROVA_VOICES; empty when unset
  bool responseFormats = false;                          // KESTROVA_RESPONSE_FORMATS
  bool streamAudio = false;                              // KESTROVA_STREAM_AUDIO
  // KESTROVA_INSTRUCTIONS: a request's "instructions" reach the vendor as its style context.
  bool instructions = false;
  // KESTROVA_VENDOR_ADDITIONS: the operator's object, merged into every vendor request's
  // req_params.additions as written (keys the service does not know included); empty: unset.
  json::Object vendorAdditions;
  Captions captions = Captions::off;  // KESTROVA_CAPTIONS
  FleetSettings fleet;
  bool metrics = false;         // KESTROVA_METRICS: serve GET /metrics
  bool metricsNeedKey = false;  // KESTROVA_METRICS=keys: only to accepted caller keys
  // KESTROVA_METRICS_PER_KEY: the billed words carry a label per caller key (a digest of it),
  // while caller keys are configured.
  bool metricsPerKey = false;
  bool logJson = false;         // KESTROVA_LOG_FORMAT=json: one JSON object a line
  // KESTROVA_IO_THREADS: threads that run the server's io_context. One by default: a thread
  // of its own serves /health near nginx's one worker, where threads sharing one io_context
  // spend their time on its lock; a fleet scales by instances.
  int ioThreads = 1;
  // KESTROVA_MAX_CONCURRENT: the local concurrency gate's slots, and as many workers.
  int maxConcurrent = 10;
  // KESTROVA_PROBES: serve GET /livez and GET /readyz.
  bool probes = false;
  // KESTROVA_DRAIN_DELAY: how long a stop signal keeps the service serving, with /readyz
  // failing, before the graceful shutdown begins; zero: at once.
  Duration drainDelay{};
  std::string port = "8080";  // PORT
  std::string listenAddress;  // KESTROVA_LISTEN_ADDRESS; empty: every local address
};

}  // namespace kestrova::config
