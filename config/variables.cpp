// Each environment variable's row: its name, group, and how its text becomes a setting.
#include "config/variables.h"

#include <limits>
#include <optional>
#include <string>

#include "common/duration.h"
#include "common/json_tree.h"
#include "common/text_format.h"
#include "common/utf8.h"
#include "config/log_format.h"
#include "config/parse.h"
#include "config/redis_url.h"
#include "config/voices.h"

namespace kestrova::config {

namespace {

using Notices = std::vector<Notice>;

constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

// Comma-separated keys, each trimmed; empty pieces count as keys, as they always have.
Status callerKeys(std::string_view text, Settings& draft, Notices& notices) {
  // The empty text leaves apiKeys empty, which Settings takes as every caller, so it is accepted
  // with a warning rather than refused.
  if (text.empty()) {
    notices.push_back(
        {NoticeKind::warning, "警告: OPENAI_TTS_API_KEY 环境变量未设置，将允许所有请求"});
    return {};
  }
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    draft.apiKeys.emplace_back(utf8::trim_space(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  notices.push_back({NoticeKind::note, format("已配置 %d 个有效的API密钥", draft.apiKeys.size())});
  return {};
}

// An unusable timeout is no configuration error: the default holds and a notice says so.
Status vendorTimeout(std::string_view text, Settings& draft, Notices& notices) {
  // Set before the text is looked at, so that the empty text and one that does not parse both
  // leave 30 seconds. The empty text gives no notice.
  draft.tts.timeout = kDefaultTimeout;
  if (text.empty()) return {};
  auto parsed = parse_duration(text);
  if (parsed.ok()) {
    draft.tts.timeout = parsed.value();
  } else {
    notices.push_back({NoticeKind::warning,
                       format("无效的超时设置 '%s'，使用默认值: %v", text, kDefaultTimeout)});
  }
  return {};
}

// The URL's own error never repeats it: it may hold a password.
Status redisURL(std::string_view text, Settings& draft, Notices&) {
  auto endpoint = parseRedisUrl(text);
  if (!endpoint.ok()) return endpoint.error();
  draft.fleet.redis = std::move(endpoint.value());
  return {};
}

// The number is checked before the dependency, so "0" gets the integer error even with no Redis
// URL. Zero is refused because in the field it means no cap, which is had by leaving the variable
// unset.
Status fleetCap(std::string_view text, Settings& draft, Notices&) {
  const auto value = parseIntegerIn(text, 1, std::numeric_limits<int>::max());
  if (!value) return make_error("KESTROVA_FLEET_MAX_CONCURRENT must be a positive integer");
  // Reads what redisURL stored in the same draft, so that row has to be applied first; in the
  // other order a good cap would be refused although the URL is set.
  if (!draft.fleet.redis)
    return make_error("KESTROVA_FLEET_MAX_CONCURRENT needs KESTROVA_REDIS_URL");
  draft.fleet.maxConcurrent = *value;
  return {};
}

Status metricsPage(std::string_view text, Settings& draft, Notices&) {
  // parseSwitch does not know "keys", so it is matched first. It turns on both flags, while a
  // plain "on" sets metrics alone and leaves metricsNeedKey false.
  if (text == "keys") {
    draft.metrics = true;
    draft.metricsNeedKey = true;
    return {};
  }
  const auto on = parseSwitch(text);
  if (!on) {
    return make_error("KESTROVA_METRICS must be 1, true, on, yes or keys (or 0, false, off, no)");
  }
  draft.metrics = *on;
  return {};
}

// An integer setting's error names its variable and its range.
Status readInteger(const char* name, std::string_view text, int low, int high, int& into) {
  const auto value = parseIntegerIn(text, low, high);
  if (!value) return make_error(format("%s must be an integer from %d to %d", name, low, high));
  // Written only once the value has passed, so an error leaves the caller's default in place: "0"
  // for KESTROVA_IO_THREADS is refused and ioThreads stays 1.
  into = *value;
  return {};
}

Status ioThreads(std::string_view text, Settings& draft, Notices&) {
  return readInteger("KESTROVA_IO_THREADS", text, 1, 64, draft.ioThreads);
}

Status rateLimit(std::string_view text, Settings& draft, Notices&) {
  // The upper bound keeps one client's window (8 bytes a request) within 8 MB.
  int limit = 0;
  // The field is an optional and readInteger writes to a plain int, hence the local. The optional
  // is filled only after success, so that an error leaves it empty.
  if (Status read = readInteger("KESTROVA_RATE_LIMIT", text, 1, 1000000, limit); !read) return read;
  draft.fleet.rateLimit = limit;
  return {};
}

Status rateBy(std::string_view text, Settings& draft, Notices&) {
  // "ip" names the default: it is accepted and changes nothing, since rateByKey starts false.
  if (text == "key") {
    draft.fleet.rateByKey = true;
  } else if (text != "ip") {
    return make_error("KESTROVA_RATE_LIMIT_BY must be ip or key");
  }
  return {};
}

Status voiceList(std::string_view text, Settings& draft, Notices&) {
  auto voices = parseVoices(text);
  if (!voices.ok()) return voices.error();
  draft.voices = std::move(voices.value());
  return {};
}

Status localCap(std::string_view text, Settings& draft, Notices&) {
  return readInteger("KESTROVA_MAX_CONCURRENT", text, 1, 10000, draft.maxConcurrent);
}

// The longest drain worth waiting for: a load balancer learns of a stopping endpoint in
// seconds; what takes longer is a mistake in the setting.
constexpr Duration kMostDrainDelay = std::chrono::hours(1);

Status drainDelay(std::string_view text, Settings& draft, Notices&) {
  auto parsed = parse_duration(text);
  // Testing ok() first keeps value() from being read after a failed parse. Both bounds are
  // allowed: a delay of exactly one hour passes, a second more is refused, and so is a negative
  // one.
  if (!parsed.ok() || parsed.value() < Duration::zero() || parsed.value() > kMostDrainDelay) {
    return make_error("KESTROVA_DRAIN_DELAY must be a duration from 0 to 1h, such as 10s");
  }
  draft.drainDelay = parsed.value();
  return {};
}

// The most of the operator's additions: the vendor's documented options fit in a fraction of
// it, and every vendor request carries them.
constexpr std::size_t kMostVendorAdditionsBytes = 16 * 1024;

// The object is kept as the operator wrote it: the vendor's options are the vendor's to judge.
Status vendorAdditions(std::string_view text, Settings& draft, Notices&) {
  constexpr const char* kName = "KESTROVA_VENDOR_ADDITIONS";
  // The size is judged before parsing, so an oversized text costs no parse. The limit is 16384
  // bytes: that many pass, 16385 do not. The error gives the sizes and not the text.
  if (text.size() > kMostVendorAdditionsBytes) {
    return make_error(format("%s must be a JSON object of at most %d bytes, got %d bytes", kName,
                             kMostVendorAdditionsBytes, text.size()));
  }
  auto parsed = json::parse_tree(text);
  if (!parsed.ok()) {
    return make_error(format("%s must be a JSON object: %s", kName, parsed.error().message));
  }
  const auto& value = parsed.value().storage();
  const auto* object = std::get_if<json::Object>(&value);
  if (object == nullptr) {
    // Looked up by the variant's index, so the order here must stay that of the alternatives in
    // storage(); index 5, for example, reads "an array". An object has been ruled out by now and
    // needs no entry.
    constexpr const char* kTypes[] = {"null", "a boolean", "a number", "a number", "a string",
                                      "an array"};
    return make_error(format("%s must be a JSON object, got %s", kName, kTypes[value.index()]));
  }
  // A copy, because object points into parsed, which is gone when this function returns.
  draft.vendorAdditions = *object;
  return {};
}

// A switch's error names its variable.
Status readSwitch(const char* name, std::string_view text, bool& into) {
  const auto on = parseSwitch(text);
  if (!on) return make_error(format("%s must be 1, true, on or yes (or 0, false, off, no)", name));
  into = *on;
  return {};
}

// One row for each variable, with the function that writes its text into the draft. Rows of one
// group stand together, and a row whose function reads an earlier result must stay below the row
// that stores it. The lambdas that return {} spell out -> Status because a type cannot be deduced
// from empty braces; those that return readSwitch's result need not.
constexpr Variable kVariables[] = {
    {"OPENAI_TTS_API_KEY", Group::callers, WhenUnset::readEmpty, callerKeys},

    {"BYTEDANCE_TTS_API_KEY", Group::vendor, WhenUnset::required,
     [](std::string_view text, Settings& draft, Notices&) -> Status {
       // Kept exactly as given; a key that comes from a file goes through vendorKeyOf instead,
       // which trims it.
       draft.tts.apiKey = std::string(text);
       return {};
     }},
    {"BYTEDANCE_TTS_RESOURCE_ID", Group::vendor, WhenUnset::required,
     [](std::string_view text, Settings& draft, Notices&) -> Status {
       draft.tts.resourceId = std::string(text);
       return {};
     }},
    {"BYTEDANCE_TTS_SPEAKER", Group::vendor, WhenUnset::required,
     [](std::string_view text, Settings& draft, Notices&) -> Status {
       draft.tts.speaker = std::string(text);
       return {};
     }},
    {"BYTEDANCE_TTS_TIMEOUT", Group::vendor, WhenUnset::readEmpty, vendorTimeout},

    {"KESTROVA_REDIS_URL", Group::fleet, WhenUnset::keepDefault, redisURL},
    {"KESTROVA_REDIS_PREFIX", Group::fleet, WhenUnset::keepDefault,
     [](std::string_view text, Settings& draft, Notices&) -> Status {
       draft.fleet.prefix = std::string(text);
       return {};
     }},
    // After KESTROVA_REDIS_URL, which it needs.
    {"KESTROVA_FLEET_MAX_CONCURRENT", Group::fleet, WhenUnset::keepDefault, fleetCap},
    {"KESTROVA_METRICS", Group::fleet, WhenUnset::keepDefault, metricsPage},
    {"KESTROVA_METRICS_PER_KEY", Group::fleet, WhenUnset::keepDefault,
     [](std::string_view text, Settings& draft, Notices&) {
       // The function is not told which variable it serves, so the name is repeated for the error
       // text; it must match the row's own, or the error would point to another setting.
       return readSwitch("KESTROVA_METRICS_PER_KEY", text, draft.metricsPerKey);
     }},
    {"KESTROVA_IO_THREADS", Group::fleet, WhenUnset::keepDefault, ioThreads},
    {"KESTROVA_RATE_LIMIT", Group::fleet, WhenUnset::keepDefault, rateLimit},
    {"KESTROVA_RATE_LIMIT_BY", Group::fleet, WhenUnset::keepDefault, rateBy},

    {"KESTROVA_VOICES", Group::voices, WhenUnset::keepDefault, voiceList},
    {"KESTROVA_RESPONSE_FORMATS", Group::formats, WhenUnset::keepDefault,
     [](std::string_view text, Settings& draft, Notices&) {
       return readSwitch("KESTROVA_RESPONSE_FORMATS", text, draft.responseFormats);
     }},
    {"KESTROVA_STREAM_AUDIO", Group::streaming, WhenUnset::keepDefault,
     [](std::string_view text, Settings& draft, Notices&) {
       return readSwitch("KESTROVA_STREAM_AUDIO", text, draft.streamAudio);
     }},
    {"KESTROVA_INSTRUCTIONS", Group::style, WhenUnset::keepDefault,
     [](std::string_view text, Settings& draft, Notices&) {
       return readSwitch("KESTROVA_INSTRUCTIONS", text, draft.instructions);
     }},
    {"KESTROVA_VENDOR_ADDITIONS", Group::style, WhenUnset::keepDefault, vendorAdditions},
    {"KESTROVA_CAPTIONS", Group::style, WhenUnset::keepDefault,
     [](std::string_view text, Settings& draft, Notices&) -> Status {
       // Captions::off has no text of its own: it is what an unset variable leaves, and "off" is
       // refused like any other unknown word.
       if (text == "timestamp") {
         draft.captions = Captions::timestamp;
       } else if (text == "subtitle") {
         draft.captions = Captions::subtitle;
       } else {
         return make_error("KESTROVA_CAPTIONS must be timestamp or subtitle");
       }
       return {};
     }},

    {"KESTROVA_MAX_CONCURRENT", Group::serving, WhenUnset::keepDefault, localCap},
    // main has set the format already; here a value it does not know becomes the error.
    {"KESTROVA_LOG_FORMAT", Group::serving, WhenUnset::keepDefault,
     [](std::string_view text, Settings& draft, Notices&) -> Status {
       const auto format = parseLogFormat(text);
       if (!format) return make_error("KESTROVA_LOG_FORMAT must be text or json");
       draft.logJson = *format == logger::Format::json;
       return {};
     }},
    {"KESTROVA_PROBES", Group::lifecycle, WhenUnset::keepDefault,
     [](std::string_view text, Settings& draft, Notices&) {
       return readSwitch("KESTROVA_PROBES", text, draft.probes);
     }},
    {"KESTROVA_DRAIN_DELAY", Group::lifecycle, WhenUnset::keepDefault, drainDelay},

    {"TRUSTED_PROXIES", Group::proxies, WhenUnset::keepDefault,
     [](std::string_view text, Settings& draft, Notices&) -> Status {
       draft.trustedProxies = parseTrustedProxies(text);
       return {};
     }},

    {"PORT", Group::listener, WhenUnset::keepDefault,
     [](std::string_view text, Settings& draft, Notices&) -> Status {
       draft.port = std::string(text);
       return {};
     }},
    {"KESTROVA_LISTEN_ADDRESS", Group::listener, WhenUnset::keepDefault,
     [](std::string_view text, Settings& draft, Notices&) -> Status {
       draft.listenAddress = std::string(text);
       return {};
     }},
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run and owns
// nothing. The rows come in the table's order, which a caller has to keep when it applies them.
std::span<const Variable> variables() {
  return kVariables;
}

}  // namespace kestrova::config
