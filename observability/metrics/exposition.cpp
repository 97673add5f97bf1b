/*
 * Turns one metrics snapshot and a set of process figures into a page of Prometheus text. The page
 * is built by appending to a single string, one metric family after another: the HELP and TYPE
 * lines come first, then that family's samples, and a histogram is assembled from the same two
 * pieces. Some families are left out when the snapshot marks them as not applicable. Reading the
 * resident memory size from the kernel stands apart from the rendering.
 */
#include "observability/metrics/exposition.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>

namespace kestrova::observability {

namespace {

// Shortest text that reads back as the same double, whatever the locale: 0.5 gives "0.5" and
// 1700000000 gives "1.7e+09", which the format accepts. No double needs more than 24 characters in
// this form, so the buffer cannot overflow and the error code is not examined.
std::string number(double v) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, v);
  return std::string(text, written.ptr);
}

// Call it once per family, before its samples, since the format allows a single TYPE line per
// name. The help text is written unescaped, so it must hold no line feed or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Labels arrive as finished name="value" pairs and are copied unescaped; an empty string drops the
// braces altogether.
void sample(std::string& out, std::string_view name, std::string_view labels,
            const std::string& value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

// A histogram's buckets (each count not cumulative, the last one +Inf), sum and count.
template <std::size_t N>
void histogram(std::string& out, std::string_view name, std::string_view help,
               const std::array<double, N>& bounds, const std::array<std::uint64_t, N + 1>& counts,
               double sum, std::uint64_t count) {
  family(out, name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  // The format wants each bucket to include all the smaller ones, hence the running sum: bounds
  // {0.5, 1} with counts {2, 3, 1} print 2, 5 and, for +Inf, 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < N; ++i) {
    cumulative += counts[i];
    sample(out, bucket, "le=\"" + number(bounds[i]) + "\"", std::to_string(cumulative));
  }
  // The extra last slot holds what exceeded every bound. Its total should equal the _count line,
  // which is printed from a separate figure, so the snapshot must keep the two in agreement.
  cumulative += counts[N];
  sample(out, bucket, "le=\"+Inf\"", std::to_string(cumulative));
  sample(out, std::string(name) + "_sum", "", number(sum));
  sample(out, std::string(name) + "_count", "", std::to_string(count));
}

}  // namespace

std::string renderMetrics(const Metrics::Snapshot& m, const ProcessFigures& process) {
  std::string out;
  out.reserve(4096);

  family(out, "kestrova_http_requests_total", "counter",
         "Routed HTTP requests by route and status.");
  for (std::size_t r = 0; r < Metrics::kRoutes.size(); ++r) {
    for (std::size_t status = 0; status < m.requests[r].size(); ++status) {
      // The status code itself is the array index, so most slots stay empty; a series appears only
      // after its first request.
      if (m.requests[r][status] == 0) continue;
      const std::string labels = "route=\"" + std::string(Metrics::kRoutes[r]) + "\",status=\"" +
                                 std::to_string(status) + "\"";
      sample(out, "kestrova_http_requests_total", labels, std::to_string(m.requests[r][status]));
    }
  }

  histogram(out, "kestrova_synthesis_duration_seconds",
            "Duration of vendor syntheses, successful or not.", Metrics::kDurationBuckets,
            m.buckets, m.durationSum, m.durationCount);
  histogram(out, "kestrova_stream_first_audio_seconds",
            "Time from the start of a streamed reply to its first audio byte written.",
            Metrics::kFirstAudioBuckets, m.firstAudioBuckets, m.firstAudioSum,
            m.firstAudioCount);

  family(out, "kestrova_vendor_text_words_total", "counter",
         "Characters the vendor billed (its text_words) for ended syntheses.");
  // With per-key counting on, a zero unlabelled total is left out; with it off, the unlabelled
  // sample is the only one and is printed even at zero.
  if (m.textWordsPerKey) {
    for (const auto& [label, words] : m.textWordsByKey) {
      sample(out, "kestrova_vendor_text_words_total", "key=\"" + label + "\"",
             std::to_string(words));
    }
    // Syntheses that named no key (none configured at the time) are counted apart.
    if (m.textWords != 0) {
      sample(out, "kestrova_vendor_text_words_total", "", std::to_string(m.textWords));
    }
  } else {
    sample(out, "kestrova_vendor_text_words_total", "", std::to_string(m.textWords));
  }

  family(out, "kestrova_synthesis_failures_total", "counter", "Failed syntheses by cause.");
  // The index is cast to the enum, so the array must be laid out in enumerator order. Zero counts
  // are printed too, which lets a rate be computed from a cause's first occurrence.
  for (std::size_t i = 0; i < m.failures.size(); ++i) {
    sample(out, "kestrova_synthesis_failures_total",
           "cause=\"" + std::string(failureLabel(static_cast<SynthesisFailure>(i))) + "\"",
           std::to_string(m.failures[i]));
  }

  family(out, "kestrova_refusals_total", "counter", "Speech requests refused, by cause.");
  // Relies on the same match between array index and enumerator value as the failures.
  for (std::size_t i = 0; i < m.refusals.size(); ++i) {
    sample(out, "kestrova_refusals_total",
           "cause=\"" + std::string(refusalLabel(static_cast<Refusal>(i))) + "\"",
           std::to_string(m.refusals[i]));
  }

  family(out, "kestrova_syntheses_in_flight", "gauge", "Syntheses admitted and not yet ended.");
  sample(out, "kestrova_syntheses_in_flight", "", std::to_string(m.inFlight));

  family(out, "kestrova_vendor_idle_connections", "gauge",
         "Idle pooled connections to the vendor.");
  sample(out, "kestrova_vendor_idle_connections", "",
         std::to_string(process.idleVendorConnections));

  family(out, "kestrova_log_lines_dropped_total", "counter",
         "Log lines dropped because standard error did not keep up.");
  sample(out, "kestrova_log_lines_dropped_total", "", std::to_string(process.logLinesDropped));

  // A negative value means there is no store state to report, and both families vanish; 0 is a
  // real reading and is printed.
  if (m.storeUp >= 0) {
    family(out, "kestrova_shared_limits_up", "gauge",
           "1 while the Redis store of the shared limits answers, else 0.");
    sample(out, "kestrova_shared_limits_up", "", std::to_string(m.storeUp));
    family(out, "kestrova_shared_limits_local_decisions_total", "counter",
           "Admission decisions made by the local limits because Redis failed.");
    sample(out, "kestrova_shared_limits_local_decisions_total", "",
           std::to_string(m.localDecisions));
  }

  // When the flag is set, both results are printed even at zero.
  if (m.secretReloads) {
    family(out, "kestrova_secret_reloads_total", "counter",
           "Reloads of the secret files, by whether they took effect.");
    sample(out, "kestrova_secret_reloads_total", "result=\"ok\"", std::to_string(m.secretReloadsOk));
    sample(out, "kestrova_secret_reloads_total", "result=\"failed\"",
           std::to_string(m.secretReloadsFailed));
    family(out, "kestrova_secret_reload_last_success_timestamp_seconds", "gauge",
           "When the secret files were last reloaded with effect, since the Unix epoch; 0: never.");
    sample(out, "kestrova_secret_reload_last_success_timestamp_seconds", "",
           number(m.lastSecretReload));
  }

  family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", "", std::to_string(process.residentBytes));
  family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since the Unix epoch in seconds.");
  sample(out, "process_start_time_seconds", "", number(process.startTimeSeconds));
  family(out, "kestrova_build_info", "gauge", "Build information; the value is always 1.");
  // Sample values can only be numbers, so the version text travels as a label on a constant 1.
  sample(out, "kestrova_build_info", "version=\"" + std::string(process.version) + "\"", "1");
  return out;
}

// The second field of statm is the resident size in pages, so it is scaled by the page size: 2560
// pages of 4096 bytes give 10485760. An unreadable or malformed file yields 0 rather than an
// error.
std::int64_t residentMemoryBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long long size = 0, resident = 0;
  const int read = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (read != 2) return 0;
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

}  // namespace kestrova::observability
