/*
 * Runs the listening socket and the I/O threads from start to drained shutdown. start() opens or
 * adopts the socket, starts the threads and spawns accept_loop, which gives each accepted socket a
 * handle with its own strand and passes it to start_session. Server object, threads and coroutines
 * share one State: connections_mutex guards the accepting flag and the connection list,
 * listener_mutex the hook that closes the listener. The end of the accept loop reaches wait()
 * through a promise and shutdown() through connections_changed.
 */
#include "server/http_server.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "common/ip_address.h"
#include "common/logger.h"
#include "common/live_tasks.h"
#include "server/connection.h"

namespace kestrova::server {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// A numeric port text, or nullopt.
std::optional<unsigned short> parse_port(const std::string& text) {
  // Five digits keep the value at 99999 or less, so the sum cannot overflow: "65535" passes,
  // "65536" is refused after the loop, and "08080" gives 8080.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// Accept failures that say nothing about the listener itself: running out of descriptors or
// memory, or a peer that gave up before the accept completed.
bool temporary_accept_error(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// The acceptor runs on the strand, so with several I/O threads a posted close cannot overlap the
// accept loop. The strand is declared first because the acceptor is built from it.
struct Listener {
  explicit Listener(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand) {}
  Strand strand;
  tcp::acceptor acceptor;
};

// The host part of the listener's name in its errors: "" for every address, IPv6 in brackets.
std::string listener_host(const std::string& address_text,
                          const std::optional<asio::ip::address>& address) {
  if (address_text.empty()) return "";
  if (!address) return address_text;
  return host_text(*address);
}

Status open_listener(tcp::acceptor& acceptor, const std::string& address_text,
                     const std::string& port_text) {
  const std::optional<asio::ip::address> address =
      address_text.empty() ? std::nullopt : parse_ip_address(address_text);
  const std::string where = "listen tcp " + listener_host(address_text, address) + ":" + port_text;
  if (!address_text.empty() && !address) return make_error(where + ": not an IP address");
  const auto port = parse_port(port_text);
  if (!port) return make_error(where + ": unknown port");
  error_code ec;
  tcp::endpoint endpoint;
  if (address && !(address->is_v6() && address->is_unspecified())) {
    endpoint = tcp::endpoint(*address, *port);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return make_error(where + ": socket: " + ec.message());
  } else {
    // One dual-stack socket takes every local address; hosts without IPv6 fall back to IPv4.
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), *port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // The IPv6 socket may have opened and only refused the dual-stack option; it must be closed
      // first, since opening an acceptor that is already open fails.
      error_code ignored;
      acceptor.close(ignored);
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), *port);
      ec = {};
      acceptor.open(endpoint.protocol(), ec);
      if (ec) return make_error(where + ": socket: " + ec.message());
    }
  }
  // Must be set before bind: it lets a restarted server take a port whose old connections are
  // still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return make_error(where + ": bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_error(where + ": listen: " + ec.message());
  return {};
}

// A listener handed over ready-made: only its address family is asked, to give Asio its
// protocol; the checks that it is a listening TCP socket were made by its finder.
Status adopt_listener(tcp::acceptor& acceptor, int descriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return make_error("inherited socket: getsockname: " + std::string(std::strerror(errno)));
  }
  error_code ec;
  // From here the acceptor owns the descriptor and closes it with itself.
  acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), descriptor, ec);
  if (ec) return make_error("inherited socket: " + ec.message());
  return {};
}

// Accepts until the listener is closed or fails for good. Both endings clear `accepting`, wake
// shutdown() and then set the promise, which may be set once only; a new way out must do the same,
// or wait() and shutdown() are left waiting.
asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::State> state,
                                  std::shared_ptr<Listener> listener,
                                  std::shared_ptr<std::promise<Status>> done) {
  asio::steady_timer backoff_timer(listener->strand);
  auto backoff = std::chrono::milliseconds(0);
  while (true) {
    tcp::socket socket(state->io);
    error_code ec;
    co_await listener->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    const auto accepted_at = Clock::now();
    if (ec) {
      // Tested before the kind of error, because closing the acceptor makes the pending accept
      // fail too, and that must end the loop without an error.
      if (state->shutting_down.load()) {
        {
          std::lock_guard lock(state->connections_mutex);
          state->accepting = false;
        }
        state->connections_changed.notify_all();
        done->set_value(Status{});
        co_return;
      }
      if (temporary_accept_error(ec)) {
        // The wait doubles from 5 ms: 5, 10, 20 and so on to 640, then 1000 at most. It keeps a
        // shortage of descriptors from turning the loop into a busy spin, and one successful
        // accept resets it.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        KLOG("http: Accept error: %v; retrying in %v", ec.message(), Duration(backoff));
        backoff_timer.expires_after(backoff);
        co_await backoff_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      {
        std::lock_guard lock(state->connections_mutex);
        state->accepting = false;
      }
      state->connections_changed.notify_all();
      done->set_value(make_error("accept tcp: " + ec.message()));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);

    auto handle =
        std::make_shared<ConnectionHandle>(asio::make_strand(state->io), std::move(socket));
    start_session(state, std::move(handle), accepted_at);
  }
}

}  // namespace

HttpServer::HttpServer(ServerSettings settings, Handler handler)
    : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->handler = std::move(handler);
}

// Ends run() in every thread once its current handler returns; handlers still queued stay queued.
// Clearing the list makes a second call harmless, which the destructor relies on after an explicit
// halt. Not for use on an I/O thread, which would have to join itself.
void HttpServer::halt() {
  state_->work.reset();
  state_->io.stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

HttpServer::~HttpServer() {
  halt();
  // Sessions still open, and the handlers that would have resumed them, go now.
  state_->io.drop_pending_handlers();
  {
    // The hook holds the listener, whose acceptor needs the io_context, so it is released while
    // that still exists.
    std::lock_guard lock(state_->listener_mutex);
    state_->stop_listener = nullptr;
  }
  std::lock_guard lock(state_->connections_mutex);
  state_->connections.clear();
}

Status HttpServer::start() {
  auto listener = std::make_shared<Listener>(state_->io);
  if (auto status =
          state_->settings.inherited_listener >= 0
              ? adopt_listener(listener->acceptor, state_->settings.inherited_listener)
              : open_listener(listener->acceptor, state_->settings.address_text,
                              state_->settings.port_text);
      !status) {
    return status;
  }
  error_code endpoint_error;
  port_ = listener->acceptor.local_endpoint(endpoint_error).port();
  // Without this work guard, run() would return at once in a thread that finds nothing queued yet.
  state_->work.emplace(state_->io.get_executor());
  // The I/O threads serve connections until the server is destroyed, also after the listener
  // has stopped: a shutdown lets requests in progress finish.
  for (int i = 0; i < std::max(1, state_->settings.io_threads); ++i) {
    threads_.emplace_back([state = state_] {
      LiveTask live_task;
      state->io.run();
    });
  }
  auto done = std::make_shared<std::promise<Status>>();
  stopped_ = done->get_future();
  {
    std::lock_guard lock(state_->listener_mutex);
    // Closing aborts the pending accept, which is how the loop learns of the shutdown. A repeated
    // call finds the acceptor closed and does nothing.
    state_->stop_listener = [listener] {
      asio::post(listener->strand, [listener] {
        error_code ec;
        listener->acceptor.close(ec);
      });
    };
    // Covers a shutdown that ran before the hook was installed. shutdown() sets its flag before it
    // takes this mutex, so either it finds the hook or this line finds the flag.
    if (state_->shutting_down.load()) state_->stop_listener();
  }
  {
    // Set before the loop is spawned, so that a loop ending at once cannot have its false
    // overwritten.
    std::lock_guard lock(state_->connections_mutex);
    state_->accepting = true;
  }
  asio::co_spawn(listener->strand, accept_loop(state_, listener, done),
                 [done, state = state_](std::exception_ptr error) {
                   // The loop has reported its ordinary endings itself; only an exception that
                   // escaped it is reported here.
                   if (!error) return;
                   {
                     std::lock_guard lock(state->connections_mutex);
                     state->accepting = false;
                   }
                   state->connections_changed.notify_all();
                   done->set_value(make_error("accept loop failed"));
                 });
  return {};
}

Status HttpServer::wait() { return stopped_.get(); }

void HttpServer::post(std::function<void()> task) { asio::post(state_->io, std::move(task)); }

void HttpServer::every(Duration period, std::function<void()> task) {
  // The timer lives as long as the loop; the loop ends with the I/O threads, when the
  // server halts and drops its handlers.
  asio::co_spawn(
      state_->io,
      [period, task = std::move(task), &io = state_->io]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        for (;;) {
          // The first run comes at once, and the period counts from the end of a run: a 200 ms
          // task with a period of 1 s starts about every 1.2 s.
          task();
          timer.expires_after(period);
          error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
      },
      asio::detached);
}

Status HttpServer::listen_and_serve() {
  if (Status started = start(); !started) return started;
  return wait();
}

Status HttpServer::shutdown(Clock::time_point deadline) {
  state_->shutting_down.store(true);
  {
    std::lock_guard lock(state_->connections_mutex);
    for (const auto& [id, handle] : state_->connections) {
      // A connection busy with a request is left to finish its reply. The others are closed on
      // their own strands, because their sessions use the sockets there.
      if (!handle->idle.load()) continue;
      if (state_->settings.serve_fresh_on_shutdown && handle->fresh.load()) continue;
      asio::post(handle->strand, [handle = handle] {
        error_code ec;
        handle->socket.cancel(ec);
        handle->socket.close(ec);
      });
    }
  }
  {
    std::lock_guard lock(state_->listener_mutex);
    if (state_->stop_listener) state_->stop_listener();
  }
  // An empty connection list is not enough, since a loop still accepting could add another one.
  // The condition is checked once more at the deadline, so a deadline already past still succeeds
  // when nothing is left.
  std::unique_lock lock(state_->connections_mutex);
  const bool drained = state_->connections_changed.wait_until(
      lock, deadline, [&] { return !state_->accepting && state_->connections.empty(); });
  if (!drained) return make_error("context deadline exceeded");
  return {};
}

}  // namespace kestrova::server
