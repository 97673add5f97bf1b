#include "observability/health.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/json_writer.h"
#include "common/rfc3339.h"
#include "common/text_format.h"
#include "common/live_tasks.h"
#include "observability/memory_counters.h"

namespace kestrova::observability {
namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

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

  json::Array recent;
  recent.reserve(s.recentResponseTimes.size());
  for (const double ms : s.recentResponseTimes) recent.emplace_back(ms);

  // Built with emplace so that no nested value is copied.
  json::Object apiStats;
  apiStats.emplace("avg_response_time_ms", format("%.2f", meanMs));
  apiStats.emplace("error_rate_percent", format("%.2f", errorRate));
  apiStats.emplace("failed_requests", s.failedRequests);
  apiStats.emplace("recent_response_times_ms", std::move(recent));
  apiStats.emplace("successful_requests", s.successfulRequests);
  apiStats.emplace("total_requests", s.totalRequests);

  json::Object configStatus;
  configStatus.emplace("all_required_vars_set", inputs.allRequiredVarsSet);
  configStatus.emplace("config_error", inputs.configError != nullptr);
  configStatus.emplace("config_error_message",
                       inputs.configError != nullptr ? inputs.configError->message : "<nil>");

  json::Object errors;
  errors.emplace("recent_errors_count", s.recentErrorsCount);

  json::Object memory;
  memory.emplace("goroutines", inputs.memory.goroutines);
  memory.emplace("heap_alloc", inputs.memory.heap_alloc);
  memory.emplace("heap_inuse", inputs.memory.heap_inuse);
  memory.emplace("total_alloc", inputs.memory.total_alloc);

  json::Object document;
  document.emplace("api_stats", std::move(apiStats));
  document.emplace("config_status", std::move(configStatus));
  document.emplace("errors", std::move(errors));
  document.emplace("memory", std::move(memory));
  document.emplace("service", "Kestrova");
  document.emplace("start_time", format_rfc3339_local(inputs.startTime));
  document.emplace("status", inputs.allRequiredVarsSet ? "ok" : "configuration_error");
  document.emplace("uptime", format("%.0f seconds", duration_seconds(inputs.sinceStart)));
  document.emplace("version", "2.0.0 (v3 API)");
  std::string out = json::write(json::Value(std::move(document)));
  out += '\n';
  return out;
}

}  // namespace kestrova::observability
