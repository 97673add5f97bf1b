// vendor_sim: an HTTPS stand-in for the vendor's V3 streaming speech endpoint, for tests,
// the demo and benchmarks. See README.md beside this file for the scenarios and endpoints.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/logger.h"
#include "tools/vendor_sim/options.h"
#include "tools/vendor_sim/recorder.h"
#include "tools/vendor_sim/server.h"
#include "tools/vendor_sim/speech.h"

namespace asio = boost::asio;
using namespace kestrova::vendor_sim;

int main(int argc, char** argv) {
  // Writes to a pipe whose reader is gone (espeak-ng) must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "vendor_sim: %s\n%s", parsed.error().message.c_str(), usage_text());
    return 2;
  }
  const Options options = std::move(parsed).value();
  if (options.parent_pid > 0) {
    // A test that dies without cleaning up must not leave its simulator holding a port.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != options.parent_pid) return 0;
  }

  asio::ssl::context tls(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3,
                  ec);
  if (!ec) tls.use_certificate_chain_file(options.cert_file, ec);
  if (!ec) tls.use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
  if (ec) {
    std::fprintf(stderr, "vendor_sim: TLS set-up with %s and %s failed: %s\n",
                 options.cert_file.c_str(), options.key_file.c_str(), ec.message().c_str());
    return 1;
  }

  asio::io_context io;
  asio::thread_pool speech_pool(4);
  Recorder recorder;
  SpeechMaker speech(options.speech);
  Server server(io, tls, options, recorder, speech, speech_pool);
  auto port = server.listen();
  if (!port) {
    std::fprintf(stderr, "vendor_sim: %s\n", port.error().message.c_str());
    return 1;
  }
  const std::string host = options.listen_host.find(':') == std::string::npos
                               ? options.listen_host
                               : "[" + options.listen_host + "]";
  KLOG("speech source: %s", options.speech == SpeechSource::kEspeak ? "espeak-ng" : "tone");
  std::printf("vendor_sim listening on %s:%d\n", host.c_str(), port.value());
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  server.start();

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();
  speech_pool.join();
  return 0;
}
