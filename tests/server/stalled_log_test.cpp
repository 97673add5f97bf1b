// A standard error that nobody reads (a stuck log shipper, a paused journald) costs log lines,
// never requests: the server keeps answering while its log pipe is full, counts the lines it
// drops, and once the pipe is read again says in the log how many, in order, with every line
// whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "tests/support/http_client.h"
#include "tests/support/keep_alive_client.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

std::string health_request(int client, int i) {
  return "GET /health?c=" + std::to_string(client) + "&i=" + std::to_string(i) +
         " HTTP/1.1\r\nHost: a\r\n\r\n";
}

std::string speech_request(const std::string& forwarded_for) {
  const std::string body = R"({"input":"hello","voice":"alloy"})";
  return "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: " + forwarded_for +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The metric's value on a metrics page, or -1 when the page lacks it.
double sample(const std::string& page, const std::string& name) {
  const auto at = page.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + name.size() + 2));
}

TEST(StalledLog, ServerKeepsAnsweringThenReportsWhatItDropped) {
  auto sim = start_sim_for_server();
  auto env = simulator_environment();
  env["KESTROVA_METRICS"] = "1";
  env["TRUSTED_PROXIES"] = "127.0.0.1";  // each speech request its own client, below the rate limit
  ProcessLimits limits;
  limits.stderr_pipe_bytes = 4096;  // the kernel's smallest pipe: a few dozen lines
  TtsServer server(env, ServerBuild::Simulator, limits);
  server.process().pause_stderr();

  // Well over what the pipe and the logger's queue hold together: one access-log line each.
  constexpr int kClients = 4;
  constexpr int kPerClient = static_cast<int>(logger::kQueueLines) / kClients + 500;
  constexpr int kSpeechEvery = 50;
  std::atomic<int> health_ok{0};
  std::atomic<int> speech_ok{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      KeepAliveClient client(server.port());
      for (int i = 0; i < kPerClient && failed.load() == 0; ++i) {
        const bool speech = i % kSpeechEvery == 0;
        const auto reply =
            client.exchange(speech ? speech_request("198.51.100." + std::to_string(c * 100 + i /
                                                                                          kSpeechEvery))
                                   : health_request(c, i),
                            10s);
        if (!reply || reply->status != 200) {
          ++failed;
          break;
        }
        if (speech && reply->body.size() > 0) {
          ++speech_ok;
        } else if (!speech) {
          ++health_ok;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(failed.load(), 0) << "the server stopped answering while its log was not read";
  EXPECT_EQ(health_ok.load(), kClients * (kPerClient - (kPerClient + kSpeechEvery - 1) / kSpeechEvery));
  EXPECT_EQ(speech_ok.load(), kClients * ((kPerClient + kSpeechEvery - 1) / kSpeechEvery));

  server.process().resume_stderr();
  // Until the queue has drained, a new line may still find it full; the first one that gets
  // through must follow the note about the dropped ones.
  std::string after;
  for (int i = 0; i < 60 && after.empty(); ++i) {
    const std::string target = "/health?after=" + std::to_string(i);
    ASSERT_EQ(http_request(server.port(), "GET", target).status, 200);
    if (server.wait_log("GET " + target + " ", 1s)) after = "GET " + target + " ";
  }
  ASSERT_FALSE(after.empty()) << "no line reached the log after its reader came back";
  const HttpReply metrics = http_request(server.port(), "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  const double dropped = sample(metrics.body, "kestrova_log_lines_dropped_total");
  EXPECT_GT(dropped, 0);

  const std::string log = server.log();
  const std::regex line_form(R"(\[TTS-Server\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: .*)");
  const std::regex note_form(R"(.*丢弃了 (\d+) 行日志)");
  std::uint64_t noted = 0;
  std::size_t notes = 0;
  std::size_t after_at = std::string::npos;
  std::size_t last_note_at = 0;
  std::size_t start = 0;
  for (std::size_t line_no = 0; start < log.size(); ++line_no) {
    const std::size_t end = log.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the log ends inside a line";
    const std::string line = log.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, line_form)) << "torn or malformed line: " << line;
    std::smatch m;
    if (std::regex_match(line, m, note_form)) {
      noted += std::stoull(m[1].str());
      ++notes;
      last_note_at = line_no;
    }
    if (line.find(after) != std::string::npos) after_at = line_no;
    start = end + 1;
  }
  EXPECT_GE(notes, 1u);
  EXPECT_EQ(static_cast<double>(noted), dropped) << "the notes and the counter disagree";
  ASSERT_NE(after_at, std::string::npos);
  EXPECT_LT(last_note_at, after_at);
  // Every line is either in the log or counted: no /health line went missing unnoticed.
  EXPECT_GE(static_cast<double>(server.log_count("GET /health?c=")) + dropped,
            static_cast<double>(health_ok.load()));
}

}  // namespace
}  // namespace kestrova::testing
