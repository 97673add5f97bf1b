#include "observability/health.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "common/rfc3339.h"
#include "common/live_tasks.h"
#include "observability/memory_counters.h"

namespace kestrova::observability {
namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// Appends the members of the health document; keys are fixed texts that need no escaping.
struct DocumentText {
  std::string out;
  bool first = true;

  void open(std::string_view prefix) {
    out += prefix;
    first = true;
  }
  void close() { out += '}'; }
  void key(std::string_view name) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
  }
  void integer(std::string_view name, std::int64_t value) {
    key(name);
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out += value ? "true" : "false";
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    json::append_string(out, value);
  }
  // A number with `decimals` digits after the point, as printf's "%.*f" writes it (which
  // std::to_chars is defined to match, at a fifth of snprintf's instructions), and a suffix,
  // as a JSON string.
  void fixed(std::string_view name, int decimals, double value, std::string_view suffix = {}) {
    char buffer[400];  // the largest double in full, with its digits after the point
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    const std::string_view number(buffer, written.ec == std::errc() ? written.ptr - buffer : 0);
    key(name);
    out += '"';
    out += number;
    out += suffix;
    out += '"';
  }
};

}  // namespace

bool checkEnvironmentVariables() {
  // Each variable is read even when an earlier one is missing; the cost is three lookups.
  const bool key = isSet("BYTEDANCE_TTS_API_KEY");
  const bool resource = isSet("BYTEDANCE_TTS_RESOURCE_ID");
  const bool speaker = isSet("BYTEDANCE_TTS_SPEAKER");
  return key && resource && speaker;
}

MemoryInfo getMemoryInfo() {
  const HeapFigures heap = readHeapFigures();
  MemoryInfo info;
  info.goroutines = std::max<std::int64_t>(1, liveTasks());
  info.heap_alloc = heap.heapAlloc;
  info.heap_inuse = heap.heapInuse;
  info.total_alloc = heap.totalAlloc;
  return info;
}

std::string buildHealthDocument(const HealthInputs& inputs) {
  const StatsSnapshot& s = inputs.snapshot;
  double meanMs = 0;
  double errorRate = 0;
  if (s.totalRequests > 0) {
    const double total = static_cast<double>(s.totalRequests);
    meanMs = 1000 * duration_seconds(s.totalResponseTime) / total;
    errorRate = static_cast<double>(s.failedRequests) / total * 100;
  }

  // Written straight into one string, keys already in ascending byte order at every level as
  // json::write would order them: a tree of maps cost some thirty allocations a request.
  DocumentText doc;
  doc.out.reserve(1024 + 24 * s.recentResponseTimes.size());
  doc.open("{\"api_stats\":{");
  doc.fixed("avg_response_time_ms", 2, meanMs);
  doc.fixed("error_rate_percent", 2, errorRate);
  doc.integer("failed_requests", s.failedRequests);
  doc.key("recent_response_times_ms");
  {
    // The list changes only when a synthesis ends, and its shortest-form numbers are most of
    // the document's cost: each thread keeps the text of the last list it wrote, keyed by the
    // exact bits of the values.
    thread_local std::vector<double> listed;
    thread_local std::string listText = "[]";  // the text of `listed`
    const auto& times = s.recentResponseTimes;
    const bool same =
        listed.size() == times.size() &&
        (times.empty() ||
         std::memcmp(listed.data(), times.data(), times.size() * sizeof(double)) == 0);
    if (!same) {
      listText.clear();
      listText += '[';
      for (std::size_t i = 0; i < times.size(); ++i) {
        if (i > 0) listText += ',';
        json::append_number(listText, times[i]);
      }
      listText += ']';
      listed = times;
    }
    doc.out += listText;
  }
  doc.integer("successful_requests", s.successfulRequests);
  doc.integer("total_requests", s.totalRequests);
  doc.close();

  doc.open(",\"config_status\":{");
  doc.boolean("all_required_vars_set", inputs.allRequiredVarsSet);
  doc.boolean("config_error", inputs.configError != nullptr);
  doc.text("config_error_message",
           inputs.configError != nullptr ? std::string_view(inputs.configError->message) : "<nil>");
  doc.close();

  doc.open(",\"errors\":{");
  doc.integer("recent_errors_count", s.recentErrorsCount);
  doc.close();

  doc.open(",\"memory\":{");
  doc.integer("goroutines", inputs.memory.goroutines);
  doc.integer("heap_alloc", inputs.memory.heap_alloc);
  doc.integer("heap_inuse", inputs.memory.heap_inuse);
  doc.integer("total_alloc", inputs.memory.total_alloc);
  doc.close();

  doc.first = false;
  doc.text("service", "Kestrova");
  doc.text("start_time", format_rfc3339_local(inputs.startTime));
  // Any configuration error, not only a missing variable, is what the 503 reports.
  const bool configured = inputs.allRequiredVarsSet && inputs.configError == nullptr;
  doc.text("status", configured ? "ok" : "configuration_error");
  doc.fixed("uptime", 0, duration_seconds(inputs.sinceStart), " seconds");
  doc.text("version", "2.0.0 (v3 API)");
  doc.out += "}\n";
  return std::move(doc.out);
}

}  // namespace kestrova::observability
