/*
 * Fills process-wide settings from environment variables: the API keys and the vendor
 * configuration, with the start time beside them. The functions write plain globals without a
 * lock, so they must not overlap with readers on other threads. Keys are split at commas and
 * trimmed at both ends through a small UTF-8 decoder.
 */
#include "server/config.h"

#include <cstdlib>

#include "common/duration.h"
#include "common/logger.h"
#include "common/text_format.h"

namespace kestrova::server {

backend::ByteDanceTTSConfig ttsConfig;
std::optional<Error> configError;
std::vector<std::string> apiKeys;
StartTime startTime;

namespace {

constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

bool is_unicode_space(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point that starts at `text[i]`; `length` 0 when the bytes are not UTF-8.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  length = 0;
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  // The lead byte gives the sequence length; a continuation byte (0x80 to 0xBF) cannot start one
  // and gives 0, as does a sequence cut off by the end of the text.
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  // The mask drops the length bits: for E3 80 80, n is 3, 0xE3 & 0x0F leaves 3, and two shifts by
  // 6 make it U+3000.
  char32_t c = b0 & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  length = n;
  return c;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than it. Bytes that do not
// decode stop the trimming and are kept.
std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = 0;
    const char32_t c = decode_at(text, 0, n);
    if (n == 0 || !is_unicode_space(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back to the start of the last code point (at most four bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t n = 0;
    const char32_t c = decode_at(text, start, n);
    // The decoded code point must end exactly at the end of the text: a space followed by a stray
    // 0x80 decodes to length 1 of 2 and stays.
    if (n == 0 || start + n != text.size() || !is_unicode_space(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

// An unset variable and an empty one look the same to callers.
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
    keys.emplace_back(trim_unicode_space(piece));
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
  // Missing names are gathered first, so one error lists them together.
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
  // Assigned only after the required values are present, so an error return leaves the previous
  // configuration in place.
  ttsConfig = std::move(config);
  return {};
}

}  // namespace kestrova::server
