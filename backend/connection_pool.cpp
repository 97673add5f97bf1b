// The pool's slots, idle lists, reaper and share handle (see connection_pool.h).
#include "backend/connection_pool.h"

#include <poll.h>

#include <optional>
#include <string_view>
#include <utility>

#include "common/text_format.h"

namespace kestrova::backend {

namespace {

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// An idle HTTP/1.1 connection has nothing to read. Anything readable, the server's
// close_notify, its FIN or a reset, means it has closed the connection. libcurl 7.88 checks
// before reuse too, but it peeks one byte and takes a pending close_notify for a live
// connection; the request would then go out on a closed connection and be resent.
bool nothingToRead(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return false;
  pollfd waiting{socket, POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 0;
}

}  // namespace

Result<std::string> originOf(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Error{"out of memory"};
  std::string origin;
  std::optional<Error> failure;
  if (const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    failure = Error{format("invalid address: %s", curl_url_strerror(rc))};
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK ||
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
      failure = Error{"invalid address: no scheme, host or port"};
    } else if (std::string_view(scheme) != "https") {
      failure = Error{format("unsupported scheme %s: only https is used", scheme)};
    } else {
      origin = format("https://%s:%s", host, port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  if (failure) return *failure;
  return origin;
}

Slot::Slot(std::string poolKey) : key(std::move(poolKey)) {
  easy = curl_easy_init();
  multi = curl_multi_init();
  if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

Slot::~Slot() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);  // closes the cached connection
}

ConnectionPool::ConnectionPool(HttpClientOptions options) : options_(std::move(options)) {
  share_ = curl_share_init();
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_USERDATA, &shareLocks_);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShared);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShared);
    // TLS sessions are not shared: with OpenSSL, libcurl before 8.10 lets one thread free
    // parts of a shared session while another copies them (ThreadSanitizer reports it). So a
    // new connection makes a full handshake; bench/tls_handshake_bench measures the cost.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

ConnectionPool::~ConnectionPool() {
  if (reaper_.joinable()) {
    reaper_.request_stop();
    reaper_.join();
  }
  idle_.clear();  // every slot that used the share is gone before it is
  if (share_ != nullptr) curl_share_cleanup(share_);
}

std::string ConnectionPool::caFile() const {
  std::lock_guard lock(mutex_);
  return options_.caFile;
}

void ConnectionPool::setCaFile(std::string path) {
  std::lock_guard lock(mutex_);
  options_.caFile = std::move(path);
}

std::size_t ConnectionPool::idleCount() const {
  std::lock_guard lock(mutex_);
  return idleTotal_;
}

std::unique_ptr<Slot> ConnectionPool::checkout(const std::string& key) {
  for (;;) {
    std::unique_ptr<Slot> slot = takeMostRecent(key);
    if (slot == nullptr || nothingToRead(slot->socket)) return slot;
    // Closed here, outside the lock; the next one is tried.
  }
}

std::unique_ptr<Slot> ConnectionPool::takeMostRecent(const std::string& key) {
  std::vector<std::unique_ptr<Slot>> expired;  // closed after the lock is released
  std::unique_ptr<Slot> found;
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  const auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& slots = it->second;
  while (!slots.empty() && found == nullptr) {
    std::unique_ptr<Slot> slot = std::move(slots.back());
    slots.pop_back();
    --idleTotal_;
    if (now - slot->idleSince < options_.idleTimeout) {
      found = std::move(slot);
    } else {
      expired.push_back(std::move(slot));
    }
  }
  if (slots.empty()) idle_.erase(it);
  return found;
}

void ConnectionPool::checkin(std::unique_ptr<Slot> slot) {
  std::vector<std::unique_ptr<Slot>> evicted;  // closed after the lock is released
  std::lock_guard lock(mutex_);
  if (options_.maxIdle == 0 || options_.maxIdlePerHost == 0) {
    evicted.push_back(std::move(slot));
    return;
  }
  slot->idleSince = Clock::now();
  auto& slots = idle_[slot->key];
  if (slots.size() >= options_.maxIdlePerHost) {
    evicted.push_back(std::move(slots.front()));
    slots.pop_front();
    --idleTotal_;
  }
  if (idleTotal_ >= options_.maxIdle) evictLongestIdle(evicted);
  idle_[slot->key].push_back(std::move(slot));
  ++idleTotal_;
  if (!reaper_.joinable()) {
    reaper_ = std::jthread([this](std::stop_token stop) { reap(stop); });
  }
  wake_.notify_all();
}

void ConnectionPool::evictLongestIdle(std::vector<std::unique_ptr<Slot>>& evicted) {
  auto oldest = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->second.empty()) continue;
    if (oldest == idle_.end() ||
        it->second.front()->idleSince < oldest->second.front()->idleSince) {
      oldest = it;
    }
  }
  if (oldest == idle_.end()) return;
  evicted.push_back(std::move(oldest->second.front()));
  oldest->second.pop_front();
  --idleTotal_;
  if (oldest->second.empty()) idle_.erase(oldest);
}

void ConnectionPool::reap(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    std::vector<std::unique_ptr<Slot>> expired;
    std::optional<Clock::time_point> nextDue;
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& slots = it->second;
      while (!slots.empty() && now - slots.front()->idleSince >= options_.idleTimeout) {
        expired.push_back(std::move(slots.front()));
        slots.pop_front();
        --idleTotal_;
      }
      if (!slots.empty()) {
        const auto due = slots.front()->idleSince + options_.idleTimeout;
        if (!nextDue || due < *nextDue) nextDue = due;
      }
      it = slots.empty() ? idle_.erase(it) : std::next(it);
    }
    if (!expired.empty()) {
      lock.unlock();
      expired.clear();
      lock.lock();
      continue;
    }
    if (nextDue) {
      wake_.wait_until(lock, stop, *nextDue, [] { return false; });
    } else {
      wake_.wait(lock, stop, [this] { return idleTotal_ > 0; });
    }
  }
}

}  // namespace kestrova::backend
