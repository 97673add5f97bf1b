// The reader of the environment, which walks the table of config/variables.cpp group by group,
// and the logging of the notices it leaves.
#include "config/config.h"

#include <algorithm>
#include <cstdlib>

#include "common/logger.h"
#include "common/text_format.h"
#include "config/secret_files.h"
#include "config/variables.h"

namespace kestrova::config {

namespace {

// Reads one group's variables into a draft of the settings, which replaces them only when
// every variable of the group is usable: a group is taken whole or not at all. The error is
// the first wrong variable's; unset required variables are named together, before the rest
// of the group is read.
Status readGroup(Group group, const Lookup& lookup, Settings& settings,
                 std::vector<Notice>& notices) {
  Settings draft = settings;
  std::vector<std::string> missing;
  const auto missingError = [&missing] {
    return make_error(format("缺少必需的环境变量: %v", missing));
  };
  for (const Variable& variable : variables()) {
    if (variable.group != group) continue;
    const std::string text = lookup(variable.name);
    if (variable.whenUnset == WhenUnset::required) {
      if (text.empty()) {
        missing.emplace_back(variable.name);
      } else if (Status outcome = variable.read(text, draft, notices); !outcome) {
        return outcome;
      }
      continue;
    }
    if (!missing.empty()) return missingError();
    if (text.empty() && variable.whenUnset == WhenUnset::keepDefault) continue;
    if (Status outcome = variable.read(text, draft, notices); !outcome) return outcome;
  }
  if (!missing.empty()) return missingError();
  settings = std::move(draft);
  return {};
}

// The groups whose first wrong setting is the configuration error, in their order.
constexpr Group kCheckedGroups[] = {Group::vendor,    Group::fleet, Group::voices, Group::formats,
                                    Group::streaming, Group::style, Group::serving};

}  // namespace

std::string getenv_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

Reading readSettings(const std::function<VendorURL()>& vendorURL, const Lookup& environment,
                     const FileReader& readFile) {
  Reading reading;
  Settings& settings = reading.settings;
  std::vector<Notice>& notices = reading.notices;
  settings.startTime.wall = std::chrono::system_clock::now();
  settings.startTime.monotonic = std::chrono::steady_clock::now();

  // A secret from its file reads as though its variable held it; a file of no use is the
  // configuration error, before any group's.
  const SecretValues secrets = readSecretValues(environment, readFile);
  std::string callerKeysText;
  if (secrets.callerKeys) {
    for (const std::string& key : *secrets.callerKeys) {
      if (!callerKeysText.empty()) callerKeysText += ',';
      callerKeysText += key;
    }
  }
  const Lookup lookup = [&](const char* name) -> std::string {
    if (secrets.vendorKey && std::string_view(name) == kVendorKey.name) return *secrets.vendorKey;
    if (secrets.callerKeys && std::string_view(name) == kCallerKeys.name) return callerKeysText;
    return environment(name);
  };
  settings.secretsFromFiles = secrets.any();

  // The caller keys cannot be wrong, but their file can: then no caller is accepted, never
  // every caller.
  if (secrets.callerError) {
    settings.refuseEveryCaller = true;
  } else {
    (void)readGroup(Group::callers, lookup, settings, notices);
  }
  const auto table = variables();
  settings.allRequiredVarsSet = std::all_of(table.begin(), table.end(), [&](const Variable& v) {
    return v.whenUnset != WhenUnset::required || !lookup(v.name).empty();
  });

  VendorURL vendor = vendorURL();
  notices.insert(notices.end(), vendor.notices.begin(), vendor.notices.end());
  if (secrets.vendorError) {
    settings.configError = secrets.vendorError;
  } else if (secrets.callerError) {
    settings.configError = secrets.callerError;
  }
  for (const Group group : kCheckedGroups) {
    if (settings.configError) break;
    const Status outcome = readGroup(group, lookup, settings, notices);
    if (!outcome) {
      settings.configError = outcome.error();
      break;
    }
    // The address is no variable; it is the vendor group's once that group is whole.
    if (group == Group::vendor) settings.tts.url = std::move(vendor.url);
  }
  // The probes and the drain are read whatever came before them: an instance whose
  // configuration is incomplete must still tell its prober so, and still drain.
  if (Status lifecycle = readGroup(Group::lifecycle, lookup, settings, notices);
      !lifecycle && !settings.configError) {
    settings.configError = lifecycle.error();
  }
  if (settings.configError) {
    notices.push_back(
        {NoticeKind::failure, format("警告: 配置初始化失败: %v", *settings.configError)});
    notices.push_back({NoticeKind::failure, "服务将继续运行，但TTS功能不可用，请检查环境变量配置"});
  } else {
    notices.push_back({NoticeKind::note, "配置初始化成功"});
  }

  // Neither the proxies nor the listener can be wrong, and a configuration error leaves them
  // read: the service still listens and knows its callers, to answer that it cannot speak.
  (void)readGroup(Group::proxies, lookup, settings, notices);
  if (settings.fleet.rateByKey && settings.apiKeys.empty()) {
    notices.push_back({NoticeKind::warning,
                       "警告: KESTROVA_RATE_LIMIT_BY=key without OPENAI_TTS_API_KEY: the rate "
                       "windows stay per client address"});
  }
  (void)readGroup(Group::listener, lookup, settings, notices);
  return reading;
}

void logNotices(const std::vector<Notice>& notices) {
  for (const Notice& notice : notices) {
    // The kind says the level; a failure's own 警告 line is a warning, as every such line is.
    const logger::Level level = notice.kind == NoticeKind::note ? logger::Level::info
                                : notice.kind == NoticeKind::warning || notice.text.starts_with("警告")
                                    ? logger::Level::warn
                                    : logger::Level::error;
    logger::write(__FILE__, __LINE__, notice.text, level);
  }
}

}  // namespace kestrova::config
