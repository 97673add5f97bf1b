// The bundled vendor simulator as a child process of a test, with access to what it received.
// Its control endpoints speak over the same TLS port as the speech endpoint.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace kestrova::testing {

struct VendorSimOptions {
  int port = 0;  // 0: any free port
  std::string api_key = "test-api-key";
  std::string resource_id = "test-resource";
  std::string speaker = "test-speaker";
  bool unknown_ca = false;       // serve a certificate from a CA that no client trusts
  std::string speech;            // "espeak", "tone", or empty for the simulator's own choice
  int keepalive_ms = 0;          // idle time after which it closes a connection; 0: its default
  std::string wav_headers = "";  // "each", "once", or empty for the simulator's default (each)
  std::vector<std::string> more_speakers{};  // speakers the account has besides `speaker`
};

struct RecordedRequest {
  int connection = 0;  // serial number of the TCP connection it came on, from 1
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The object that req_params.additions held, as the simulator parsed it and wrote it again
  // (compact, its members in the string's order); none when the body had none.
  std::optional<std::string> additions;

  // The first value of the header, name compared case-insensitively.
  std::optional<std::string> header(const std::string& name) const;
  std::size_t header_count(const std::string& name) const;
};

class VendorSim {
 public:
  explicit VendorSim(VendorSimOptions options = {});
  ~VendorSim();

  int port() const { return port_; }
  std::string url() const;       // https://127.0.0.1:PORT/api/v3/tts/unidirectional
  static std::string ca_file();  // the test CA that signed the simulator's certificate
  const VendorSimOptions& options() const { return options_; }
  Process& process() { return *process_; }

  std::vector<RecordedRequest> requests();  // every synthesis request so far, oldest first
  int connections_accepted();
  int heads();          // request heads read, whether or not their body followed
  int held();           // requests now held by the "hold" scenario
  int abandoned();      // answers whose client left before they were complete
  void release_held();  // lets every held request finish

 private:
  std::string control(const std::string& method, const std::string& path);

  VendorSimOptions options_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// The simulator that the simulator builds of the server started afterwards by this test
// process talk to (TtsServer passes its port as KESTROVA_SIM_PORT), on a free loopback port,
// with the tone voice (fast and the same for the same text) unless `options` say otherwise.
std::unique_ptr<VendorSim> start_sim_for_server();
std::unique_ptr<VendorSim> start_sim_for_server(VendorSimOptions options);
// The port of the simulator started last by start_sim_for_server while it runs, else 0.
int sim_port_for_servers();

}  // namespace kestrova::testing
