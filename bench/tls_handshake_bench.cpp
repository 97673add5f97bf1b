// Cost of a fresh connection's TLS handshake with the vendor simulator on loopback, with and
// without a TLS session shared through a libcurl share handle (the backend's pool shares only
// the DNS cache: libcurl before 8.10 races on shared TLS sessions with OpenSSL). Each
// iteration opens a new easy handle, so a new TCP connection and TLS handshake, and sends one
// small control request. Counters: handshake_us, the TLS handshake alone (CURLINFO_APPCONNECT_
// TIME_T minus CURLINFO_CONNECT_TIME_T); resumed, the share of handshakes that resumed a
// session. Loopback only; each run stops after its fixed number of iterations.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <array>
#include <mutex>
#include <string>

#include "tests/support/vendor_sim.h"

namespace kestrova::backend {
namespace {

using kestrova::testing::VendorSim;
using kestrova::testing::VendorSimOptions;

VendorSim& simulator() {
  static VendorSim sim(VendorSimOptions{.speech = "tone"});
  return sim;
}

class Share {
 public:
  explicit Share(bool sessions) {
    handle_ = curl_share_init();
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, &locks_);
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (sessions) curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* handle() const { return handle_; }

 private:
  using Locks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    (*static_cast<Locks*>(user))[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    (*static_cast<Locks*>(user))[static_cast<std::size_t>(data)].unlock();
  }

  CURLSH* handle_ = nullptr;
  Locks locks_;
};

struct Reading {
  CURL* easy = nullptr;
  bool resumed = false;
};

// Reads the answer away and notes whether the handshake resumed a session; the TLS object is
// reachable only while the transfer runs.
std::size_t readAnswer(char*, std::size_t size, std::size_t count, void* user) {
  auto* reading = static_cast<Reading*>(user);
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(reading->easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
      tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals != nullptr) {
    reading->resumed = SSL_session_reused(static_cast<SSL*>(tls->internals)) == 1;
  }
  return size * count;
}

void BM_FreshConnection(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bool sharedSessions = state.range(0) != 0;
  VendorSim& sim = simulator();
  const std::string url = "https://127.0.0.1:" + std::to_string(sim.port()) + "/_sim/heads";
  const std::string ca = VendorSim::ca_file();
  Share share(sharedSessions);
  double handshakeMicros = 0;
  double resumed = 0;
  for (auto _ : state) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_SHARE, share.handle());
    Reading reading{easy};
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, readAnswer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reading);
    const CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) {
      curl_easy_cleanup(easy);
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    curl_off_t connected = 0;
    curl_off_t secured = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &secured);
    handshakeMicros += static_cast<double>(secured - connected);
    if (reading.resumed) resumed += 1;
    curl_easy_cleanup(easy);
  }
  state.counters["handshake_us"] =
      benchmark::Counter(handshakeMicros, benchmark::Counter::kAvgIterations);
  state.counters["resumed"] = benchmark::Counter(resumed, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FreshConnection)
    ->ArgName("shared_sessions")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(500)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrova::backend
