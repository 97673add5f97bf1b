/*
 * Collects what the simulator has seen, as counts and full requests, and keeps the list of
 * connections that wait to be released. One mutex guards all of it, so connections on different
 * threads can report while another reads. A waiting connection registers its timer with begin_hold
 * and takes it off with end_hold; release_all empties the list and wakes the timers.
 */
#include "tools/vendor_sim/recorder.h"

#include <boost/asio/post.hpp>

namespace kestrova::vendor_sim {

// Spaces, control bytes, '%' and non-ASCII bytes are encoded, so a field cannot contain the spaces
// and newlines that separate fields in requests_text: "a b%" becomes "a%20b%25".
std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && byte != '%') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

int Recorder::next_connection_serial() {
  std::lock_guard lock(mutex_);
  return ++connections_;
}

int Recorder::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void Recorder::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

void Recorder::count_head() {
  std::lock_guard lock(mutex_);
  ++heads_;
}

int Recorder::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void Recorder::count_abandoned() {
  std::lock_guard lock(mutex_);
  ++abandoned_;
}

int Recorder::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

std::string Recorder::requests_text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& request : requests_) {
    out += "request " + std::to_string(request.connection) + "\n";
    out += "method " + percent_encode(request.method) + "\n";
    out += "target " + percent_encode(request.target) + "\n";
    for (const auto& [name, value] : request.headers) {
      out += "header " + percent_encode(name) + " " + percent_encode(value) + "\n";
    }
    out += "body " + percent_encode(request.body) + "\n";
    // The line is left out when there are no additions, which keeps that apart from additions that
    // are empty.
    if (request.additions) out += "additions " + percent_encode(*request.additions) + "\n";
    out += "end\n";
  }
  return out;
}

std::uint64_t Recorder::begin_hold(boost::asio::any_io_executor executor,
                                   std::shared_ptr<boost::asio::steady_timer> timer) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_hold_++;
  holds_.emplace(id, Hold{std::move(executor), std::move(timer)});
  return id;
}

void Recorder::end_hold(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Erasing an id that release_all has already taken does nothing, so a waiter may call this
  // however its wait ended.
  holds_.erase(id);
}

int Recorder::held() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(holds_.size());
}

int Recorder::release_all() {
  std::map<std::uint64_t, Hold> released;
  {
    // Swapping under the lock hands each hold to exactly one release, and posting happens with the
    // lock free. The posted handler shares ownership of the timer, so it still exists if the
    // connection lets go of it first.
    std::lock_guard lock(mutex_);
    released.swap(holds_);
  }
  // A timer may only be touched from its own connection's strand. The earliest expiry is the
  // mark of a release, which the waiter reads whenever it looks.
  for (auto& [id, hold] : released) {
    boost::asio::post(hold.executor, [timer = hold.timer] {
      timer->expires_at(boost::asio::steady_timer::time_point::min());
    });
  }
  return static_cast<int>(released.size());
}

}  // namespace kestrova::vendor_sim
