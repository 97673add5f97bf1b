// The load client of scripts/bench: POSTs one body to one URL over keep-alive connections,
// from a number of threads at once, and prints the latency figures of the whole exchanges
// (request sent to last reply byte) as one line of "key=value" pairs. A fresh
// X-Api-Request-Id per request keeps the vendor simulator content; a fresh X-Forwarded-For per
// request keeps the service's per-client rate window out of the measurement (the service must
// trust 127.0.0.1 as a proxy). Every run is bounded by its request count and its time limit.
//
// e2e_client --url URL --body TEXT --requests N --concurrency C --max-seconds S
//            [--header "Name: value"]... [--cacert FILE] [--request-id] [--forwarded]
//            [--expect-bytes N] [--warmup N] [--samples FILE] [--first-bytes FILE]
// --warmup: each thread's first N exchanges (which open its connection) are made but neither
// counted nor measured; --samples: every measured latency in ms is appended to FILE, one per
// line, so that interleaved runs can be merged; --first-bytes: for every measured exchange, a
// line "REQUEST-ID NANOSECONDS" with the reply's X-Request-Id and the CLOCK_MONOTONIC time its
// first body byte arrived, to be set against the simulator's time of its first audio record.
#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string url;
  std::string body;
  std::vector<std::string> headers;
  std::string cacert;
  long requests = 10;
  long concurrency = 1;
  double max_seconds = 30;
  bool request_id = false;
  bool forwarded = false;
  long long expect_bytes = -1;
  long warmup = 0;
  std::string samples;
  std::string first_bytes;
};

struct Outcome {
  std::vector<double> latencies_ms;
  std::vector<std::string> first_bytes;  // "id ns" lines
  long failures = 0;
  std::string first_failure;
};

// What one exchange has received so far.
struct Received {
  long long bytes = 0;
  long long first_ns = 0;  // CLOCK_MONOTONIC at the first body byte
  std::string request_id;
};

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::size_t count_bytes(char*, std::size_t size, std::size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  if (received->bytes == 0 && size * count > 0) received->first_ns = monotonic_ns();
  received->bytes += static_cast<long long>(size * count);
  return size * count;
}

std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string line(data, size * count);
  constexpr std::string_view kName = "x-request-id:";
  if (line.size() > kName.size() &&
      std::equal(kName.begin(), kName.end(), line.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    std::string value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<Received*>(user)->request_id = value;
  }
  return size * count;
}

std::string uuid_v4(std::mt19937_64& random) {
  const std::uint64_t a = random(), b = random();
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

void run_thread(const Options& options, std::atomic<long>& next, Clock::time_point stop,
                unsigned seed, Outcome& outcome, std::mutex& mutex) {
  CURL* easy = curl_easy_init();
  std::mt19937_64 random(seed);
  Received received;
  curl_easy_setopt(easy, CURLOPT_URL, options.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, options.body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &count_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &read_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &received);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 60'000L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
  if (!options.cacert.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.cacert.c_str());
  std::vector<double> latencies;
  std::vector<std::string> first_bytes;
  long failures = 0;
  std::string first_failure;
  // One exchange: its latency, or a negative value when it failed (the reason kept).
  auto exchange = [&]() -> double {
    curl_slist* list = nullptr;
    list = curl_slist_append(list, "Expect:");
    for (const auto& h : options.headers) list = curl_slist_append(list, h.c_str());
    std::string id_line;
    if (options.request_id) {
      id_line = "X-Api-Request-Id: " + uuid_v4(random);
      list = curl_slist_append(list, id_line.c_str());
    }
    std::string forwarded_line;
    if (options.forwarded) {
      const auto n = random();
      forwarded_line = "X-Forwarded-For: 10." + std::to_string((n >> 16) & 0xFF) + "." +
                       std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF);
      list = curl_slist_append(list, forwarded_line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    received = Received{};
    const auto started = Clock::now();
    const CURLcode rc = curl_easy_perform(easy);
    const auto ended = Clock::now();
    curl_slist_free_all(list);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::string why;
    if (rc != CURLE_OK) {
      why = curl_easy_strerror(rc);
    } else if (status != 200) {
      why = "status " + std::to_string(status);
    } else if (options.expect_bytes >= 0 && received.bytes != options.expect_bytes) {
      why = "received " + std::to_string(received.bytes) + " bytes";
    }
    if (!why.empty()) {
      if (failures++ == 0) first_failure = why;
      return -1;
    }
    return std::chrono::duration<double, std::milli>(ended - started).count();
  };
  for (long i = 0; i < options.warmup && Clock::now() < stop; ++i) (void)exchange();
  failures = 0;
  first_failure.clear();
  while (Clock::now() < stop && next.fetch_add(1) < options.requests) {
    const double ms = exchange();
    if (ms >= 0) {
      latencies.push_back(ms);
      first_bytes.push_back(received.request_id + " " + std::to_string(received.first_ns));
    }
  }
  curl_easy_cleanup(easy);
  std::lock_guard lock(mutex);
  outcome.latencies_ms.insert(outcome.latencies_ms.end(), latencies.begin(), latencies.end());
  outcome.first_bytes.insert(outcome.first_bytes.end(), first_bytes.begin(), first_bytes.end());
  outcome.failures += failures;
  if (outcome.first_failure.empty()) outcome.first_failure = first_failure;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "e2e_client: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--url") {
      options.url = value();
    } else if (arg == "--body") {
      options.body = value();
    } else if (arg == "--header") {
      options.headers.push_back(value());
    } else if (arg == "--cacert") {
      options.cacert = value();
    } else if (arg == "--requests") {
      options.requests = std::atol(value().c_str());
    } else if (arg == "--concurrency") {
      options.concurrency = std::max(1L, std::atol(value().c_str()));
    } else if (arg == "--max-seconds") {
      options.max_seconds = std::atof(value().c_str());
    } else if (arg == "--request-id") {
      options.request_id = true;
    } else if (arg == "--forwarded") {
      options.forwarded = true;
    } else if (arg == "--expect-bytes") {
      options.expect_bytes = std::atoll(value().c_str());
    } else if (arg == "--warmup") {
      options.warmup = std::max(0L, std::atol(value().c_str()));
    } else if (arg == "--samples") {
      options.samples = value();
    } else if (arg == "--first-bytes") {
      options.first_bytes = value();
    } else {
      std::fprintf(stderr, "e2e_client: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (options.url.empty()) {
    std::fprintf(stderr, "e2e_client: --url is required\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::atomic<long> next{0};
  const auto started = Clock::now();
  const auto stop = started + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.max_seconds));
  Outcome outcome;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (long t = 0; t < options.concurrency; ++t) {
    threads.emplace_back(run_thread, std::cref(options), std::ref(next), stop,
                         static_cast<unsigned>(0x9e37 + t), std::ref(outcome), std::ref(mutex));
  }
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  auto& l = outcome.latencies_ms;
  std::sort(l.begin(), l.end());
  double sum = 0;
  for (const double v : l) sum += v;
  std::printf("ok=%zu failed=%ld p50_ms=%.3f p99_ms=%.3f mean_ms=%.3f wall_s=%.3f\n", l.size(),
              outcome.failures, percentile(l, 0.50), percentile(l, 0.99),
              l.empty() ? 0.0 : sum / static_cast<double>(l.size()), wall);
  if (!options.samples.empty()) {
    if (std::FILE* file = std::fopen(options.samples.c_str(), "a")) {
      for (const double v : l) std::fprintf(file, "%.3f\n", v);
      std::fclose(file);
    } else {
      std::fprintf(stderr, "e2e_client: cannot append to %s\n", options.samples.c_str());
      return 1;
    }
  }
  if (!options.first_bytes.empty()) {
    if (std::FILE* file = std::fopen(options.first_bytes.c_str(), "a")) {
      for (const auto& line : outcome.first_bytes) std::fprintf(file, "%s\n", line.c_str());
      std::fclose(file);
    } else {
      std::fprintf(stderr, "e2e_client: cannot append to %s\n", options.first_bytes.c_str());
      return 1;
    }
  }
  if (outcome.failures > 0) {
    std::fprintf(stderr, "e2e_client: %ld failed, the first: %s\n", outcome.failures,
                 outcome.first_failure.c_str());
  }
  curl_global_cleanup();
  return l.empty() ? 1 : 0;
}
