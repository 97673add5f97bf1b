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

backend::ByteDanceTTSConfig ttsConfig;
std::optional<Error> configError;
std::vector<std::string> apiKeys;
std::vector<boost::asio::ip::address> trustedProxies;
FleetSettings fleetSettings;
StartTime startTime;

namespace {

constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

}  // namespace

std::string getenv_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

void recordStartTime() {
  startTime.wall = std::chrono::system_clock::now();
  startTime.monotonic = std::chrono::steady_clock::now();
}

void initAPIKeys() {
  const std::string value = getenv_text("OPENAI_TTS_API_KEY");
  if (value.empty()) {
    KLOG("警告: OPENAI_TTS_API_KEY 环境变量未设置，将允许所有请求");
    apiKeys.clear();
    return;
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
  apiKeys = std::move(keys);
  KLOG("已配置 %d 个有效的API密钥", apiKeys.size());
}

Status initTTSConfig(std::string_view backendURL) {
  const std::string apiKey = getenv_text("BYTEDANCE_TTS_API_KEY");
  const std::string resourceId = getenv_text("BYTEDANCE_TTS_RESOURCE_ID");
  const std::string speaker = getenv_text("BYTEDANCE_TTS_SPEAKER");
  std::vector<std::string> missing;
  if (apiKey.empty()) missing.emplace_back("BYTEDANCE_TTS_API_KEY");
  if (resourceId.empty()) missing.emplace_back("BYTEDANCE_TTS_RESOURCE_ID");
  if (speaker.empty()) missing.emplace_back("BYTEDANCE_TTS_SPEAKER");
  if (!missing.empty()) return make_error(format("缺少必需的环境变量: %v", missing));

  Duration timeout = kDefaultTimeout;
  if (const std::string text = getenv_text("BYTEDANCE_TTS_TIMEOUT"); !text.empty()) {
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
  ttsConfig = std::move(config);
  return {};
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

Status initFleetSettings() {
  FleetSettings settings;
  if (const std::string url = getenv_text("KESTROVA_REDIS_URL"); !url.empty()) {
    auto endpoint = parseRedisUrl(url);
    if (!endpoint.ok()) return endpoint.error();
    settings.redis = std::move(endpoint.value());
  }
  if (std::string prefix = getenv_text("KESTROVA_REDIS_PREFIX"); !prefix.empty()) {
    settings.prefix = std::move(prefix);
  }
  if (const std::string cap = getenv_text("KESTROVA_FLEET_MAX_CONCURRENT"); !cap.empty()) {
    const auto value = parseIntegerIn(cap, 1, std::numeric_limits<int>::max());
    if (!value) return make_error("KESTROVA_FLEET_MAX_CONCURRENT must be a positive integer");
    if (!settings.redis)
      return make_error("KESTROVA_FLEET_MAX_CONCURRENT needs KESTROVA_REDIS_URL");
    settings.maxConcurrent = *value;
  }
  if (const std::string metrics = getenv_text("KESTROVA_METRICS"); !metrics.empty()) {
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
  if (const std::string threads = getenv_text("KESTROVA_IO_THREADS"); !threads.empty()) {
    const auto value = parseIntegerIn(threads, 1, 64);
    if (!value) return make_error("KESTROVA_IO_THREADS must be an integer from 1 to 64");
    settings.ioThreads = *value;
  }
  if (const std::string limit = getenv_text("KESTROVA_RATE_LIMIT"); !limit.empty()) {
    // The upper bound keeps one client's window (8 bytes a request) within 8 MB.
    const auto value = parseIntegerIn(limit, 1, 1000000);
    if (!value) return make_error("KESTROVA_RATE_LIMIT must be an integer from 1 to 1000000");
    settings.rateLimit = *value;
  }
  if (const std::string by = getenv_text("KESTROVA_RATE_LIMIT_BY"); !by.empty()) {
    if (by == "key") {
      settings.rateByKey = true;
    } else if (by != "ip") {
      return make_error("KESTROVA_RATE_LIMIT_BY must be ip or key");
    }
  }
  fleetSettings = std::move(settings);
  return {};
}

void initTrustedProxies() {
  trustedProxies = parseTrustedProxies(getenv_text("TRUSTED_PROXIES"));
}

}  // namespace kestrova::config
