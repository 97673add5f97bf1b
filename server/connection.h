// Internal to the HTTP server: the state one server shares with its connections, and the
// start of the session that serves one connection. Not for use outside server/.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "server/http_server.h"

namespace kestrova::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// What the server knows of one live connection, for the graceful shutdown.
struct ConnectionHandle {
  explicit ConnectionHandle(Strand s, tcp::socket sock) : strand(s), socket(std::move(sock)) {}
  Strand strand;
  tcp::socket socket;            // used only on `strand`
  std::atomic<bool> idle{true};  // waiting for a request's first byte
  std::atomic<bool> fresh{true};  // no request of it has begun yet
};

// The server's io_context, which can drop the handlers it still holds once its threads have
// ended: they may hold the sessions that hold the server's state, a cycle that only
// destroying them breaks.
class IoContext : public asio::io_context {
 public:
  void drop_pending_handlers() { shutdown(); }
};

struct HttpServer::State {
  ServerSettings settings;
  Handler handler;
  // No concurrency hint, even with one thread: hint 1 gained nothing measurable on small
  // replies, and in one A/B ten concurrent 3 MB replies were slower with it.
  IoContext io{};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<bool> shutting_down{false};
  std::mutex listener_mutex;
  std::function<void()> stop_listener;  // set while the listener runs

  std::mutex connections_mutex;
  std::condition_variable connections_changed;
  std::unordered_map<std::uint64_t, std::shared_ptr<ConnectionHandle>> connections;
  std::uint64_t next_connection_id = 0;
  // Whether the accept loop runs: a shutdown waits for its end as well as for the connections,
  // since a connection it accepted last is listed only after the accept completes.
  bool accepting = false;
};

// Lists one accepted connection in `state->connections` and starts serving its requests; the
// entry is erased, and `connections_changed` notified, when it has closed.
void start_session(std::shared_ptr<HttpServer::State> state,
                   std::shared_ptr<ConnectionHandle> handle,
                   std::chrono::steady_clock::time_point accepted_at);

}  // namespace kestrova::server
