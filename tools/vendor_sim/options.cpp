/*
 * Turns the command-line arguments into a checked Options value, or into the first error met.
 * parse_options walks the arguments as pairs of flag and value and hands --listen and
 * --wav-headers to parsers of their own. What must be present is checked after the whole list is
 * read, so the flags may come in whatever order. The search for espeak-ng on PATH comes last, and
 * only when no --speech was given. No state is kept between calls.
 */
#include "tools/vendor_sim/options.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kestrova::vendor_sim {
namespace {

// The whole text has to be the number. from_chars stops at the first character that does not fit,
// so "80x" leaves `end` short of the text's end and is refused, while empty text gives an error
// code. 0 passes, as it has a meaning of its own in Options.
Result<int> parse_port(std::string_view text) {
  int port = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return make_error("bad port '" + std::string(text) + "'");
  }
  return port;
}

// Accepts HOST:PORT and [HOST]:PORT; only loopback hosts are allowed, this is a test tool.
Status parse_listen(std::string_view text, Options& options) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:8443" the "]:" is at 4, so the host is the 3 characters from 1 and the port starts
    // at 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos)
      return make_error("bad --listen '" + std::string(text) + "'");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon means that "::1:8443" without brackets is accepted too, as host
    // "::1" and port 8443.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return make_error("bad --listen '" + std::string(text) + "'");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  if (host != "127.0.0.1" && host != "::1") {
    return make_error("--listen must be a loopback address, got '" + std::string(host) + "'");
  }
  auto number = parse_port(port);
  if (!number) return number.error();
  // `options` is changed only here, once host and port have both passed, so a refused value leaves
  // it as it was.
  options.listen_host = std::string(host);
  options.listen_port = number.value();
  return {};
}

}  // namespace

// The error text is bare because parse_options and headers_param each replace it with one that
// names their flag or parameter.
Result<WavHeaders> parse_wav_headers(std::string_view text) {
  if (text == "each") return WavHeaders::kEach;
  if (text == "once") return WavHeaders::kOnce;
  return make_error("not each or once");
}

const char* usage_text() {
  return "usage: vendor_sim --listen 127.0.0.1:PORT --cert FILE --key FILE [--api-key K]\n"
         "                  [--resource-id R] [--speaker S]... [--speech espeak|tone]\n"
         "                  [--parent-pid PID]   (stop when that process ends)\n"
         "                  [--keepalive-ms MS]  (close connections idle that long; 60000)\n"
         "                  [--wav-headers each|once]  (a header in every audio record; each)\n";
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // An empty entry in PATH means the current folder, as it does in a shell.
    std::string candidate(folder.empty() ? std::string_view(".") : folder);
    candidate += '/';
    candidate += program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  bool have_listen = false;
  bool have_speech = false;
  bool have_speaker = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Every option takes a value, so a flag in last place is reported as lacking one even if the
    // flag itself is unknown.
    if (i + 1 >= args.size()) return make_error("missing value after " + flag);
    const std::string& value = args[++i];
    if (flag == "--listen") {
      if (auto status = parse_listen(value, options); !status) return status.error();
      have_listen = true;
    } else if (flag == "--cert") {
      options.cert_file = value;
    } else if (flag == "--key") {
      options.key_file = value;
    } else if (flag == "--api-key") {
      options.api_key = value;
    } else if (flag == "--resource-id") {
      options.resource_id = value;
    } else if (flag == "--speaker") {
      // Clearing once, at the first --speaker, drops the default but keeps speakers added since:
      // "--speaker a --speaker b" ends as a and b.
      if (!have_speaker) options.speakers.clear();
      options.speakers.push_back(value);
      have_speaker = true;
    } else if (flag == "--parent-pid") {
      // atoi gives 0 for text that does not begin with a number, so the one test below refuses
      // that along with 0 and negative values.
      options.parent_pid = std::atoi(value.c_str());
      if (options.parent_pid <= 0) return make_error("bad --parent-pid '" + value + "'");
    } else if (flag == "--keepalive-ms") {
      long number = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (ec != std::errc() || end != value.data() + value.size() || number < 1 ||
          number > 600000) {
        return make_error("--keepalive-ms must be an integer from 1 to 600000, got '" + value +
                          "'");
      }
      options.keepalive = std::chrono::milliseconds(number);
    } else if (flag == "--wav-headers") {
      auto headers = parse_wav_headers(value);
      if (!headers) return make_error("--wav-headers must be each or once, got '" + value + "'");
      options.wav_headers = headers.value();
    } else if (flag == "--speech") {
      if (value == "espeak") {
        options.speech = SpeechSource::kEspeak;
      } else if (value == "tone") {
        options.speech = SpeechSource::kTone;
      } else {
        return make_error("--speech must be espeak or tone, got '" + value + "'");
      }
      have_speech = true;
    } else {
      return make_error("unknown option " + flag);
    }
  }
  if (!have_listen) return make_error("--listen is required");
  if (options.cert_file.empty() || options.key_file.empty()) {
    return make_error("--cert and --key are required");
  }
  if (!have_speech) {
    options.speech = on_path("espeak-ng") ? SpeechSource::kEspeak : SpeechSource::kTone;
  }
  return options;
}

}  // namespace kestrova::vendor_sim
