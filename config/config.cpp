#include "config/config.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/duration.h"
#include "common/ip_address.h"
#include "common/logger.h"
#include "common/text_format.h"
#include "common/utf8.h"

namespace kestrova::config {

namespace {

constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

}  // namespace

std::string getenv_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::vector<std::string> readAPIKeys(const Lookup& lookup) {
  const std::string value = lookup("OPENAI_TTS_API_KEY");
  if (value.empty()) {
    KLOG("警告: OPENAI_TTS_API_KEY 环境变量未设置，将允许所有请求");
    return {};
  }
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    const std::string_view piece = std::string_view(value).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    keys.emplace_back(utf8::trim_space(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  KLOG("已配置 %d 个有效的API密钥", keys.size());
  return keys;
}

Result<backend::ByteDanceTTSConfig> readTTSConfig(std::string_view backendURL,
                                                  const Lookup& lookup) {
  const std::string apiKey = lookup("BYTEDANCE_TTS_API_KEY");
  const std::string resourceId = lookup("BYTEDANCE_TTS_RESOURCE_ID");
  const std::string speaker = lookup("BYTEDANCE_TTS_SPEAKER");
  std::vector<std::string> missing;
  if (apiKey.empty()) missing.emplace_back("BYTEDANCE_TTS_API_KEY");
  if (resourceId.empty()) missing.emplace_back("BYTEDANCE_TTS_RESOURCE_ID");
  if (speaker.empty()) missing.emplace_back("BYTEDANCE_TTS_SPEAKER");
  if (!missing.empty()) return make_error(format("缺少必需的环境变量: %v", missing));

  Duration timeout = kDefaultTimeout;
  if (const std::string text = lookup("BYTEDANCE_TTS_TIMEOUT"); !text.empty()) {
    auto parsed = parse_duration(text);
    if (parsed.ok()) {
      timeout = parsed.value();
    } else {
      KLOG("无效的超时设置 '%s'，使用默认值: %v", text, kDefaultTimeout);
    }
  }
  backend::ByteDanceTTSConfig config;
  config.ApiKey = apiKey;
  config.ResourceId = resourceId;
  config.Speaker = speaker;
  config.URL = std::string(backendURL);
  config.Timeout = timeout;
  return config;
}

std::vector<boost::asio::ip::address> parseTrustedProxies(std::string_view setting) {
  std::vector<boost::asio::ip::address> out;
  std::size_t start = 0;
  while (start <= setting.size()) {
    const auto comma = setting.find(',', start);
    const auto end = comma == std::string_view::npos ? setting.size() : comma;
    const auto entry = utf8::trim_space(setting.substr(start, end - start));
    if (!entry.empty()) {
      if (auto address = parse_ip_address(entry)) out.push_back(*address);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<bool> parseSwitch(std::string_view text) {
  if (text == "1" || text == "true" || text == "on" || text == "yes") return true;
  if (text == "0" || text == "false" || text == "off" || text == "no") return false;
  return std::nullopt;
}

std::optional<int> parseIntegerIn(std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

Result<FleetSettings> readFleetSettings(const Lookup& lookup) {
  FleetSettings settings;
  if (const std::string url = lookup("KESTROVA_REDIS_URL"); !url.empty()) {
    auto endpoint = parseRedisUrl(url);
    if (!endpoint.ok()) return endpoint.error();
    settings.redis = std::move(endpoint.value());
  }
  if (std::string prefix = lookup("KESTROVA_REDIS_PREFIX"); !prefix.empty()) {
    settings.prefix = std::move(prefix);
  }
  if (const std::string cap = lookup("KESTROVA_FLEET_MAX_CONCURRENT"); !cap.empty()) {
    const auto value = parseIntegerIn(cap, 1, std::numeric_limits<int>::max());
    if (!value) return make_error("KESTROVA_FLEET_MAX_CONCURRENT must be a positive integer");
    if (!settings.redis)
      return make_error("KESTROVA_FLEET_MAX_CONCURRENT needs KESTROVA_REDIS_URL");
    settings.maxConcurrent = *value;
  }
  if (const std::string metrics = lookup("KESTROVA_METRICS"); !metrics.empty()) {
    if (metrics == "keys") {
      settings.metrics = true;
      settings.metricsNeedKey = true;
    } else if (const auto on = parseSwitch(metrics)) {
      settings.metrics = *on;
    } else {
      return make_error(
          "KESTROVA_METRICS must be 1, true, on, yes or keys (or 0, false, off, no)");
    }
  }
  if (const std::string threads = lookup("KESTROVA_IO_THREADS"); !threads.empty()) {
    const auto value = parseIntegerIn(threads, 1, 64);
    if (!value) return make_error("KESTROVA_IO_THREADS must be an integer from 1 to 64");
    settings.ioThreads = *value;
  }
  if (const std::string limit = lookup("KESTROVA_RATE_LIMIT"); !limit.empty()) {
    // The upper bound keeps one client's window (8 bytes a request) within 8 MB.
    const auto value = parseIntegerIn(limit, 1, 1000000);
    if (!value) return make_error("KESTROVA_RATE_LIMIT must be an integer from 1 to 1000000");
    settings.rateLimit = *value;
  }
  if (const std::string by = lookup("KESTROVA_RATE_LIMIT_BY"); !by.empty()) {
    if (by == "key") {
      settings.rateByKey = true;
    } else if (by != "ip") {
      return make_error("KESTROVA_RATE_LIMIT_BY must be ip or key");
    }
  }
  return settings;
}

Settings readSettings(const std::function<std::string()>& backendURL, const Lookup& lookup) {
  Settings settings;
  settings.startTime.wall = std::chrono::system_clock::now();
  settings.startTime.monotonic = std::chrono::steady_clock::now();
  settings.apiKeys = readAPIKeys(lookup);
  settings.allRequiredVarsSet = !lookup("BYTEDANCE_TTS_API_KEY").empty() &&
                                !lookup("BYTEDANCE_TTS_RESOURCE_ID").empty() &&
                                !lookup("BYTEDANCE_TTS_SPEAKER").empty();
  // The first wrong setting is the configuration error; the ones after it are not read.
  [&] {
    auto tts = readTTSConfig(backendURL(), lookup);
    if (!tts.ok()) return void(settings.configError = tts.error());
    settings.tts = std::move(tts.value());
    auto fleet = readFleetSettings(lookup);
    if (!fleet.ok()) return void(settings.configError = fleet.error());
    settings.fleet = std::move(fleet.value());
    auto voices = readVoices(lookup);
    if (!voices.ok()) return void(settings.configError = voices.error());
    settings.voices = std::move(voices.value());
    auto formats = readResponseFormats(lookup);
    if (!formats.ok()) return void(settings.configError = formats.error());
    settings.responseFormats = formats.value();
    auto streaming = readStreamAudio(lookup);
    if (!streaming.ok()) return void(settings.configError = streaming.error());
    settings.streamAudio = streaming.value();
  }();
  if (settings.configError) {
    KLOG("警告: 配置初始化失败: %v", *settings.configError);
    KLOG("服务将继续运行，但TTS功能不可用，请检查环境变量配置");
  } else {
    KLOG("配置初始化成功");
  }
  settings.trustedProxies = parseTrustedProxies(lookup("TRUSTED_PROXIES"));
  if (settings.fleet.rateByKey && settings.apiKeys.empty()) {
    KLOG("警告: KESTROVA_RATE_LIMIT_BY=key without OPENAI_TTS_API_KEY: the rate windows stay per "
         "client address");
  }
  if (std::string port = lookup("PORT"); !port.empty()) settings.port = std::move(port);
  settings.listenAddress = lookup("KESTROVA_LISTEN_ADDRESS");
  return settings;
}

}  // namespace kestrova::config
