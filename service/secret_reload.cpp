/*
 * Remembers a stamp of each secret file named at construction and, when a later check finds a
 * stamp different, reads the secrets again; a reload can also be called directly and then ignores
 * the stamps. The reload edits a copy of the live settings and publishes it only if something
 * differs, so a failed read leaves the live settings untouched.
 */
#include "service/secret_reload.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "common/logger.h"
#include "common/text_format.h"

namespace kestrova::service {

namespace {

double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SecretReloader::SecretReloader(config::LiveSettings& live, observability::Metrics* metrics,
                               config::Lookup lookup, config::FileReader readFile)
    : live_(live), metrics_(metrics), lookup_(std::move(lookup)), readFile_(std::move(readFile)) {
  for (const config::SecretVariable& secret : {config::kVendorKey, config::kCallerKeys}) {
    std::string path = lookup_(secret.fileName);
    // Only paths set at construction are watched, though a reload looks the variables up again.
    if (path.empty()) continue;
    const Stamp stamp = stampOf(path);
    stamps_.emplace_back(std::move(path), stamp);
  }
  if (metrics_ != nullptr && watching()) metrics_->enableSecretReloads();
}

SecretReloader::Stamp SecretReloader::stampOf(const std::string& path) {
  struct stat info {};
  // A failed stat gives the default stamp, so a file that vanishes counts as one change and its
  // return as another.
  if (::stat(path.c_str(), &info) != 0) return Stamp{};
  return Stamp{true, info.st_dev, info.st_ino, info.st_size,
               static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                   info.st_mtim.tv_nsec};
}

void SecretReloader::reloadIfChanged() {
  bool changed = false;
  for (auto& [path, stamp] : stamps_) {
    const Stamp now = stampOf(path);
    if (now == stamp) continue;
    // Stored before the reload, so a failed one is not repeated until the file changes again.
    stamp = now;
    changed = true;
  }
  if (changed) reload("a secret file changed");
}

void SecretReloader::reload(std::string_view why) {
  const config::SecretValues values = config::readSecretValues(lookup_, readFile_);
  if (!values.any()) {
    KLOG("%s: neither BYTEDANCE_TTS_API_KEY_FILE nor OPENAI_TTS_API_KEY_FILE is set, nothing "
         "to reload",
         why);
    return;
  }
  // One failed secret holds back both, even if the other was read well; the vendor's error is
  // reported first.
  const std::optional<Error>& failure = values.vendorError ? values.vendorError : values.callerError;
  if (failure) {
    if (failure->message != lastFailure_) {
      KLOG("警告: secret reload (%s) failed, the keys in force stay: %v", why, *failure);
      lastFailure_ = failure->message;
    }
    if (metrics_ != nullptr) metrics_->countSecretReload(false, 0);
    return;
  }
  lastFailure_.clear();
  config::Settings next = *live_.load();
  std::vector<std::string> changed;
  if (values.vendorKey && *values.vendorKey != next.tts.apiKey) {
    next.tts.apiKey = *values.vendorKey;
    changed.emplace_back(config::kVendorKey.fileName);
  }
  // Unchanged keys still need a swap while every caller is refused, since only that clears the
  // flag.
  if (values.callerKeys && (*values.callerKeys != next.apiKeys || next.refuseEveryCaller)) {
    next.apiKeys = *values.callerKeys;
    next.refuseEveryCaller = false;
    changed.emplace_back(config::kCallerKeys.fileName);
  }
  // Counted before `next` is moved from.
  const std::size_t callerKeys = next.apiKeys.size();
  if (!changed.empty()) live_.replace(std::move(next));
  KLOG("Secrets reloaded (%s): %d caller keys, changed: %s", why, callerKeys,
       changed.empty() ? std::string("nothing") : format("%v", changed));
  if (metrics_ != nullptr) metrics_->countSecretReload(true, unixNow());
}

}  // namespace kestrova::service
