// The simulator's HTTPS server: accepts TLS connections, serves the speech endpoint by
// carrying out each request's Plan, and answers the /_sim/ control endpoints. Every
// connection runs as a coroutine on a strand of its own, so waits (hold, delays, stalls)
// never block other connections. Constructed and started by main() before io_context::run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/result.h"
#include "tools/vendor_sim/options.h"
#include "tools/vendor_sim/recorder.h"
#include "tools/vendor_sim/speech.h"

namespace kestrova::vendor_sim {

class Server {
 public:
  // `speech_pool` runs espeak-ng, which blocks, away from the network threads.
  Server(boost::asio::io_context& io, boost::asio::ssl::context& tls, const Options& options,
         Recorder& recorder, SpeechMaker& speech, boost::asio::thread_pool& speech_pool);

  // Binds and listens on the configured address; returns the port actually bound.
  Result<int> listen();
  // Starts accepting connections on the io_context.
  void start();

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  boost::asio::ssl::context& tls_;
  const Options& options_;
  Recorder& recorder_;
  SpeechMaker& speech_;
  boost::asio::thread_pool& speech_pool_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace kestrova::vendor_sim
