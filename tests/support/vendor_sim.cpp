/*
 * Runs the simulator as a child process and questions it over HTTPS, so that a test can check what
 * a server under test sent. The constructor builds the command line, starts the child and blocks
 * until its stdout names the port; the accessors then go through control(), which makes one
 * blocking request and throws on failure. The recorded requests come back as percent-encoded text
 * lines and are parsed into structs. One process-wide atomic port links a simulator to servers
 * started later: start_sim_for_server sets it, TtsServer reads it, and the destructor clears it. A
 * simulator must therefore be started before the server that is to use it.
 */
#include "tests/support/vendor_sim.h"

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace kestrova::testing {
namespace {

// The simulator of the servers this test process starts (start_sim_for_server), 0 for none.
std::atomic<int> server_sim_port{0};

// Start of the stdout line that announces the port. The constructor both searches for this text
// and skips its length to reach the digits, so it must match the simulator's output exactly.
constexpr std::string_view kListening = "vendor_sim listening on 127.0.0.1:";

// Folds ASCII letters only, so the result does not depend on the locale. The four-iterator
// std::equal gives false for different lengths, so "Host" does not match "Hos".
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Returns -1 for a character that is no hex digit, which percent_decode takes as a bad escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "a%20b" gives "a b": 2 * 16 + 0 = 32, a space. A '+' stays a '+'. Encoding keeps spaces and
// newlines inside a field from being taken for the separators of the line format.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape cut off by the end of the text, such as "%4", gets -1 here instead of a read past
    // the end, and so throws like a wrong digit.
    const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (high < 0 || low < 0) throw std::runtime_error("bad escape in /_sim/requests");
    out += static_cast<char>(high * 16 + low);
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return out;
}

// libcurl may call this several times for one response, so it appends. Returning a number other
// than size * count would make libcurl abort the transfer with a write error.
std::size_t append_to(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Parses the /_sim/requests text: per request the lines "request N", "method M", "target T",
// "header NAME VALUE" (any number), "body B", "end", each field percent-encoded.
std::vector<RecordedRequest> parse_requests(const std::string& text) {
  std::vector<RecordedRequest> requests;
  // Holds a value only between a "request" line and its "end"; this is how a field outside a
  // request and a text cut short are noticed.
  std::optional<RecordedRequest> current;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    // For a last line without a newline this is one past the size, which also ends the loop.
    at = end + 1;
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    // Without the npos case, space + 1 would wrap to 0 and a bare "body" line would yield the word
    // itself as its value instead of an empty one.
    const std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    if (word == "request") {
      current.emplace();
      current->connection = std::stoi(std::string(rest));
    } else if (!current) {
      throw std::runtime_error("unexpected line in /_sim/requests: " + std::string(line));
    } else if (word == "method") {
      current->method = percent_decode(rest);
    } else if (word == "target") {
      current->target = percent_decode(rest);
    } else if (word == "header") {
      const std::size_t split = rest.find(' ');
      if (split == std::string_view::npos) throw std::runtime_error("bad header line");
      current->headers.emplace_back(percent_decode(rest.substr(0, split)),
                                    percent_decode(rest.substr(split + 1)));
    } else if (word == "body") {
      current->body = percent_decode(rest);
    } else if (word == "additions") {
      // Without this line the field stays nullopt, which keeps a request with no additions apart
      // from one whose additions are empty.
      current->additions = percent_decode(rest);
    } else if (word == "end") {
      requests.push_back(std::move(*current));
      current.reset();
    } else {
      throw std::runtime_error("unexpected line in /_sim/requests: " + std::string(line));
    }
  }
  if (current) throw std::runtime_error("/_sim/requests ended inside a request");
  return requests;
}

}  // namespace

// nullopt means the header was absent; one sent with an empty value gives an empty string. Repeats
// are hidden here, so use header_count to detect them.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(const std::string& name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(),
                    [&](const auto& field) { return same_name(field.first, name); }));
}

VendorSim::VendorSim(VendorSimOptions options) : options_(std::move(options)) {
  const std::string dir = KESTROVA_TEST_CERT_DIR;
  // Picks the certificate and key pair; control() must choose the CA file by the same option, or
  // its own requests fail verification.
  const std::string prefix = options_.unknown_ca ? "/unknown-" : "/";
  std::vector<std::string> argv = {KESTROVA_VENDOR_SIM_BIN,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(options_.port),
                                   "--cert",
                                   dir + prefix + "server.pem",
                                   "--key",
                                   dir + prefix + "server.key",
                                   "--api-key",
                                   options_.api_key,
                                   "--resource-id",
                                   options_.resource_id,
                                   "--speaker",
                                   options_.speaker};
  for (const std::string& speaker : options_.more_speakers) {
    argv.push_back("--speaker");
    argv.push_back(speaker);
  }
  // Options left empty or 0 add no argument, which leaves the choice to the simulator.
  if (!options_.speech.empty()) {
    argv.push_back("--speech");
    argv.push_back(options_.speech);
  }
  if (!options_.wav_headers.empty()) {
    argv.push_back("--wav-headers");
    argv.push_back(options_.wav_headers);
  }
  if (options_.keepalive_ms > 0) {
    argv.push_back("--keepalive-ms");
    argv.push_back(std::to_string(options_.keepalive_ms));
  }
  argv.push_back("--parent-pid");
  argv.push_back(std::to_string(::getpid()));
  process_ = std::make_unique<Process>(argv, base_environment());
  const auto listening = [](const std::string& out) {
    const auto at = out.find(kListening);
    // Waits for the newline too: output can arrive in pieces, and "...:41" read too early would
    // pass for the port when "...:41873" was coming.
    return at != std::string::npos && out.find('\n', at) != std::string::npos;
  };
  if (!process_->wait_stdout(listening, std::chrono::seconds(10))) {
    // The destructor does not run when the constructor throws, but the process_ member is still
    // destroyed and ends the child.
    throw std::runtime_error("vendor_sim did not start listening within 10 s; stderr: " +
                             process_->stderr_text());
  }
  const std::string out = process_->stdout_text();
  // Read back from the output because options_.port may be 0; stoi stops at the newline.
  port_ = std::stoi(out.substr(out.find(kListening) + kListening.size()));
}

VendorSim::~VendorSim() {
  // Servers started from now on find no simulator, as with no simulator started at all.
  int mine = port_;
  // Clears the port only if it is still this simulator's. If A and then B were started, destroying
  // A leaves B's port in place. The local copy is needed because a failed exchange overwrites its
  // first argument.
  server_sim_port.compare_exchange_strong(mine, 0);
  if (!process_) return;
  process_->signal(SIGTERM);
  // Process's destructor kills the child if it has not ended by then.
  (void)process_->wait_exit(std::chrono::seconds(5));
}

std::string VendorSim::url() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/api/v3/tts/unidirectional";
}

std::string VendorSim::ca_file() {
  return std::string(KESTROVA_TEST_CERT_DIR) + "/ca.pem";
}

// Returns the body of a 200 answer; any other status or a transport error throws, so callers never
// parse an error text as a result.
std::string VendorSim::control(const std::string& method, const std::string& path) {
  init_curl();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  const std::string address = "https://127.0.0.1:" + std::to_string(port_) + path;
  const std::string ca =
      options_.unknown_ca ? std::string(KESTROVA_TEST_CERT_DIR) + "/unknown-ca.pem" : ca_file();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // Keeps proxy settings in the test's environment from diverting this loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // Stops libcurl from using signals for timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Freed before the checks below, so that neither throw leaks the handle.
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    throw std::runtime_error(method + " " + path + " failed: " + curl_easy_strerror(rc));
  }
  if (status != 200) {
    throw std::runtime_error(method + " " + path + " answered " + std::to_string(status) + ": " +
                             body);
  }
  return body;
}

std::vector<RecordedRequest> VendorSim::requests() {
  return parse_requests(control("GET", "/_sim/requests"));
}

int VendorSim::connections_accepted() {
  return std::stoi(control("GET", "/_sim/connections"));
}

int VendorSim::heads() {
  return std::stoi(control("GET", "/_sim/heads"));
}

int VendorSim::abandoned() {
  return std::stoi(control("GET", "/_sim/abandoned"));
}

int VendorSim::held() {
  return std::stoi(control("GET", "/_sim/held"));
}

void VendorSim::release_held() {
  (void)control("POST", "/_sim/release");
}

std::unique_ptr<VendorSim> start_sim_for_server(VendorSimOptions options) {
  // Overrides any port the caller set, so that simulators of parallel test processes do not
  // collide.
  options.port = 0;
  auto sim = std::make_unique<VendorSim>(std::move(options));
  // Published only after the constructor has seen the simulator listening; a later call replaces
  // the value.
  server_sim_port = sim->port();
  return sim;
}

std::unique_ptr<VendorSim> start_sim_for_server() {
  VendorSimOptions options;
  options.speech = "tone";
  return start_sim_for_server(std::move(options));
}

// On 0, TtsServer adds no KESTROVA_SIM_PORT of its own to the server's environment.
int sim_port_for_servers() {
  return server_sim_port;
}

}  // namespace kestrova::testing
