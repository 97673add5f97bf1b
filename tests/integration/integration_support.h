// What the load and fault tests share: request texts, the health figures, figures printed as
// RELIABILITY lines, and the scale of a run (smaller under the sanitizers, which make the
// server several times slower and larger).
#pragma once

#include <sched.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http_client.h"

namespace kestrova::testing::integration {

inline constexpr std::size_t kMiB = 1048576;

#ifdef KESTROVA_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The CPUs this process may run on (taskset narrows them); the server and the simulator
// inherit the set.
inline int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// A count that KESTROVA_<NAME> in the environment may override, e.g. KESTROVA_SOAK_REQUESTS.
inline int scaled(const char* variable, int normal, int sanitized) {
  if (const char* text = std::getenv(variable); text != nullptr && *text != '\0') {
    return std::max(1, std::atoi(text));
  }
  return kSanitized ? sanitized : normal;
}

inline std::string speech_request(const std::string& body,
                                  const std::vector<std::string>& headers = {},
                                  const std::string& method = "POST") {
  std::string request = method + " /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return request;
}

inline std::string input_body(const std::string& input) {
  return R"({"model":"tts-1","input":")" + input + "\"}";
}

inline const std::string& health_request() {
  static const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  return request;
}

struct HealthFigures {
  std::int64_t total = 0;
  std::int64_t successful = 0;
  std::int64_t failed = 0;
  std::int64_t recent_errors = 0;
  std::int64_t heap_alloc = 0;  // bytes of live operator-new blocks
};

// The synthesis counts of a /health body; nullopt when it is not the report.
inline std::optional<HealthFigures> health_figures(const std::string& body) {
  boost::system::error_code ec;
  const auto document = boost::json::parse(body, ec);
  if (ec || !document.is_object()) return std::nullopt;
  const auto* stats = document.as_object().if_contains("api_stats");
  const auto* errors = document.as_object().if_contains("errors");
  const auto* memory = document.as_object().if_contains("memory");
  if (stats == nullptr || !stats->is_object() || errors == nullptr || !errors->is_object() ||
      memory == nullptr || !memory->is_object()) {
    return std::nullopt;
  }
  HealthFigures figures;
  try {
    figures.total = stats->at("total_requests").as_int64();
    figures.successful = stats->at("successful_requests").as_int64();
    figures.failed = stats->at("failed_requests").as_int64();
    figures.recent_errors = errors->at("recent_errors_count").as_int64();
    figures.heap_alloc = memory->at("heap_alloc").as_int64();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return figures;
}

// The report of a fresh connection, checked for its own consistency.
inline HealthFigures fetch_health(int port) {
  const HttpReply reply = http_request(port, "GET", "/health");
  EXPECT_EQ(reply.status, 200) << reply.body;
  const auto figures = health_figures(reply.body);
  EXPECT_TRUE(figures) << reply.body;
  if (!figures) return {};
  EXPECT_EQ(figures->total, figures->successful + figures->failed);
  return *figures;
}

// One line "RELIABILITY test=NAME key=value ..." on standard output, for the report script.
class Figures {
 public:
  explicit Figures(std::string test) { line_ << "RELIABILITY test=" << test; }
  template <class T>
  Figures& add(const char* key, const T& value) {
    line_ << ' ' << key << '=' << value;
    return *this;
  }
  Figures& seconds(const char* key, std::chrono::duration<double> value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value.count());
    return add(key, text);
  }
  ~Figures() {
    std::printf("%s\n", line_.str().c_str());
    std::fflush(stdout);
  }

 private:
  std::ostringstream line_;
};

}  // namespace kestrova::testing::integration
