// The connection pool behind HttpClient: transfer slots (a libcurl easy handle inside a private
// multi handle whose connection cache holds the slot's one connection), the idle lists per
// origin with their limits, the reaper thread that closes slots idle too long, and the share
// handle (the DNS cache) every slot uses. Internal to the backend's HTTP client. Every member of
// ConnectionPool is safe from any thread; a Slot is used by one thread at a time, the one that
// checked it out.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backend/http_client.h"
#include "common/result.h"

namespace kestrova::backend {

using Clock = std::chrono::steady_clock;

// The pool key of an address: "https://host:port"; only https addresses are accepted.
Result<std::string> originOf(const std::string& url);

// One easy handle inside a private multi handle: the multi's connection cache is the slot's
// connection, kept between exchanges while the slot is pooled.
struct Slot {
  explicit Slot(std::string poolKey);
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string key;
  Clock::time_point idleSince{};
  curl_socket_t socket = CURL_SOCKET_BAD;  // of the pooled connection, while the slot is idle
};

// One mutex per kind of shared data, as libcurl asks.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

class ConnectionPool {
 public:
  explicit ConnectionPool(HttpClientOptions options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const HttpClientOptions& options() const { return options_; }
  CURLSH* share() const { return share_; }

  std::string caFile() const;
  void setCaFile(std::string path);
  std::size_t idleCount() const;

  // The most recently used idle slot for `key` that has not expired and whose connection the
  // server has not closed, or null.
  std::unique_ptr<Slot> checkout(const std::string& key);

  // Keeps a slot whose connection is open (`slot->socket`), within the idle limits.
  void checkin(std::unique_ptr<Slot> slot);

 private:
  // The most recently used idle slot for `key` that has not expired, or null.
  std::unique_ptr<Slot> takeMostRecent(const std::string& key);

  // Requires mutex_.
  void evictLongestIdle(std::vector<std::unique_ptr<Slot>>& evicted);

  // Closes slots once they have been idle for idleTimeout; sleeps until the next one is due.
  // Runs until the pool is destroyed.
  void reap(std::stop_token stop);

  HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  ShareLocks shareLocks_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::map<std::string, std::deque<std::unique_ptr<Slot>>> idle_;  // most recent at the back
  std::size_t idleTotal_ = 0;
  std::jthread reaper_;  // last: stopped first, in the destructor
};

}  // namespace kestrova::backend
