// Internal to server/: the client watch behind Request::watch_client, which notices a client
// that closes its end or resets the connection while its request is served. It is a readiness
// wait on the socket, not a read, so that no read is pending once the watch ends; what the
// client sends meanwhile (a pipelined next request) goes into the session's buffer for the
// next exchange. One per session, used only on the connection's strand.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>

namespace kestrova::server {

class Session;

class ClientWatcher {
 public:
  explicit ClientWatcher(Session& session) : session_(session) {}
  ClientWatcher(const ClientWatcher&) = delete;
  ClientWatcher& operator=(const ClientWatcher&) = delete;

  // Starts a watch, ending the one before: `on_gone` runs at most once, on the strand, when
  // the client is seen gone; the connection then closes after the reply. A pending wait keeps
  // the session alive.
  void start(std::function<void()> on_gone);
  // Ends the watch, if one runs: `on_gone` is not called after it. Idempotent.
  void end();

 private:
  void arm();
  void on_readable(std::uint64_t generation, const boost::system::error_code& ec);

  Session& session_;
  std::function<void()> on_gone_;
  bool watching_ = false;
  // A wait that completes after its watch ended finds another generation.
  std::uint64_t generation_ = 0;
  boost::asio::cancellation_signal cancel_;
};

}  // namespace kestrova::server
