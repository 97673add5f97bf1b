/*
 * Reads secrets from the files that the _FILE variables name and turns their text into keys, with
 * a separate outcome for each secret so that a failure of one does not stop the other.
 * readSecretValues handles the vendor key, then the caller keys: readOne looks up the path and
 * calls the reader, and the text is then trimmed or split. The list of paths links the steps,
 * since its growth tells a file that was set from one that was not.
 */
#include "config/secret_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text_format.h"
#include "common/utf8.h"

namespace kestrova::config {

namespace {

Error fileError(const SecretVariable& secret, const std::string& path, std::string_view why) {
  return make_error(format("%s: cannot read %s: %s", secret.fileName, path, why));
}

// Reads the file of `secret` into `text` when its _FILE variable is set, listing the path;
// the error is the secret's.
std::optional<Error> readOne(const SecretVariable& secret,
                             const std::function<std::string(const char*)>& lookup,
                             const FileReader& readFile, std::vector<std::string>& paths,
                             std::string& text) {
  const std::string path = lookup(secret.fileName);
  if (path.empty()) return std::nullopt;
  // Listed before the checks, so that a file that is refused or cannot be read is still among the
  // paths to watch.
  paths.push_back(path);
  if (!lookup(secret.name).empty()) {
    return make_error(
        format("%s and %s are both set: set only one of them", secret.name, secret.fileName));
  }
  Result<std::string> read = readFile(path);
  if (!read.ok()) return fileError(secret, path, read.error().message);
  text = std::move(read.value());
  return std::nullopt;
}

}  // namespace

Result<std::string> readSecretFile(const std::string& path) {
  // O_NONBLOCK so that a FIFO is never waited on; the type is checked before any read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return make_error(std::strerror(errno));
  struct stat info {};
  std::string text;
  std::optional<Error> failure;
  if (::fstat(fd, &info) != 0) {
    // Turned into text at once, because the close below may change errno.
    failure = make_error(std::strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    failure = make_error("not a regular file");
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      // A signal can interrupt the read before it has any bytes; that is no failure, so it is
      // tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure = make_error(std::strerror(errno));
        break;
      }
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      // Counted as the bytes arrive, so a file that grows meanwhile is caught too, and text never
      // holds more than one 4096-byte buffer beyond the limit. Exactly 65536 bytes pass.
      if (text.size() > kMaxSecretFileBytes) {
        failure = make_error(format("larger than %d bytes", kMaxSecretFileBytes));
        break;
      }
    }
  }
  ::close(fd);
  if (failure) return *failure;
  return text;
}

std::string vendorKeyOf(std::string_view text) { return std::string(utf8::trim_space(text)); }

// Splits into lines first and each line at its commas after that, so '#' counts only at the start
// of a line: "a, b # c" gives the keys "a" and "b # c". Order and duplicates are kept.
std::vector<std::string> callerKeysOf(std::string_view text) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto newline = text.find('\n', start);
    const std::string_view line =
        text.substr(start, newline == std::string_view::npos ? std::string_view::npos
                                                             : newline - start);
    const std::string_view trimmed = utf8::trim_space(line);
    if (!trimmed.empty() && trimmed.front() != '#') {
      std::size_t from = 0;
      while (from <= trimmed.size()) {
        const auto comma = trimmed.find(',', from);
        const std::string_view piece = utf8::trim_space(trimmed.substr(
            from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (!piece.empty()) keys.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
    }
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  return keys;
}

SecretValues readSecretValues(const std::function<std::string(const char*)>& lookup,
                              const FileReader& readFile) {
  SecretValues values;
  std::string text;
  if (auto error = readOne(kVendorKey, lookup, readFile, values.paths, text)) {
    values.vendorError = std::move(error);
  } else if (!values.paths.empty()) {
    // readOne returns no error both for an unset variable and for a file it has read; only a
    // listed path shows that text was filled.
    std::string key = vendorKeyOf(text);
    if (key.empty()) {
      values.vendorError = make_error(
          format("%s: %s holds no key", kVendorKey.fileName, lookup(kVendorKey.fileName)));
    } else {
      values.vendorKey = std::move(key);
    }
  }
  // The vendor's path may already be listed, so any() would not show whether the caller keys file
  // is set; the count before and after does.
  const std::size_t before = values.paths.size();
  text.clear();
  if (auto error = readOne(kCallerKeys, lookup, readFile, values.paths, text)) {
    values.callerError = std::move(error);
  } else if (values.paths.size() > before) {
    std::vector<std::string> keys = callerKeysOf(text);
    if (keys.empty()) {
      values.callerError = make_error(
          format("%s: %s holds no key", kCallerKeys.fileName, lookup(kCallerKeys.fileName)));
    } else {
      values.callerKeys = std::move(keys);
    }
  }
  return values;
}

}  // namespace kestrova::config
