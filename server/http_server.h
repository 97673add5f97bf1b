// The plain-HTTP/1.1 server: a listener on every local address or on one, one coroutine per connection
// on a small pool of I/O threads, keep-alive with requests of one connection handled one
// after another, and three limits per exchange:
// - read limit: the whole request must arrive within it, counted from the accept on a new
//   connection and from the first byte of the next request on a kept-alive one; headers not
//   complete in time close the connection without a reply, a body not complete in time fails
//   the handler's body read;
// - write limit: counted from the first byte of the reply (a handler's wait for the vendor is
//   not charged to it); reply bytes after it are not sent and the connection is closed;
// - idle limit: a kept-alive connection without a new request in time is closed.
// `start` (or `listen_and_serve`) runs on the main task or the server task, `shutdown` on the
// main task. Beast stays inside the server's own source files.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/duration.h"
#include "common/result.h"
#include "server/http_types.h"

namespace kestrova::server {

struct ServerSettings {
  std::string port_text;  // the listener takes ":" + port_text; "0": a free port of the system's
  // One IP address to listen on; empty: every local address. "::" takes IPv4 as well where
  // the system allows it. Checked by the listener, like the port text.
  std::string address_text;
  // A listening TCP socket handed over by the process's parent (systemd's socket activation),
  // served instead of binding port_text and address_text; -1: none. The server owns it.
  int inherited_listener = -1;
  // At a shutdown, a connection that has not begun its first request is given the read limit
  // to send it, and is served (with Connection: close) within the shutdown's deadline, instead
  // of being closed as idle. Set with an inherited listener: its backlog outlives the process,
  // so a client that connected at the moment of a restart must not lose its request.
  bool serve_fresh_on_shutdown = false;
  Duration read_limit = std::chrono::seconds(15);
  Duration write_limit = std::chrono::seconds(15);
  Duration idle_limit = std::chrono::seconds(60);
  int io_threads = 1;
};

class HttpServer {
 public:
  HttpServer(ServerSettings settings, Handler handler);
  // Halts, and drops the connections still open with the handlers that would resume them.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener and starts serving on the I/O threads, then returns; the error is the
  // listener's (bind failure, unusable port or address text). Once only.
  Status start();

  // Runs `task` on an I/O thread every `period` from the start until the server halts, so that
  // a task that reports liveness stops when the I/O threads are stuck. After start only.
  void every(Duration period, std::function<void()> task);
  // Runs `task` once on an I/O thread. After start only.
  void post(std::function<void()> task);

  // The port the listener is bound to (the one the system chose for "0"); 0 before start.
  unsigned short port() const { return port_; }

  // After a successful start: waits until the listener stops. No error when `shutdown`
  // stopped it, else the fatal accept error.
  Status wait();

  // start, then wait.
  Status listen_and_serve();

  // Stops the I/O threads and waits for them to end: no handler runs from then on, and what
  // is handed to the server afterwards stays queued until its destruction. The destructor
  // halts too.
  void halt();

  // Stops accepting at once, closes idle connections, lets connections that are handling a
  // request finish their reply and close, and waits until none is left or `deadline` passes
  // (then the error "context deadline exceeded"). Connections still open stay open; the
  // caller ends the process.
  Status shutdown(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
  std::future<Status> stopped_;
  unsigned short port_ = 0;
};

}  // namespace kestrova::server
