// The simulator's request checks, its recording and its control endpoints.
#include <future>
// GCC 12 reports a false maybe-uninitialized inside <regex> when sanitizers are on; the
// warning is silenced for that header only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/vendor_sim.h"
#include "tests/support/sim_exchange.h"

namespace kestrova::testing::sim {
namespace {

using namespace std::chrono_literals;

// Polls the simulator until `done` holds; false after 10 s.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct CheckCase {
  std::string label;
  std::function<void(RequestParts&)> bend;
  long status;
  std::string message_part;
};

std::string body_with(const std::string& from, const std::string& to) {
  std::string body = request_body("hello");
  body.replace(body.find(from), from.size(), to);
  return body;
}

const std::vector<CheckCase>& check_cases() {
  static const std::vector<CheckCase> cases = {
      {"valid", [](RequestParts&) {}, 200, ""},
      {"slowest rate", [](RequestParts& r) { r.body = request_body("hi", -50); }, 200, ""},
      {"fastest rate", [](RequestParts& r) { r.body = request_body("hi", 100); }, 200, ""},
      {"wrong key", [](RequestParts& r) { set_header(r, "X-Api-Key", "other"); }, 401, "X-Api-Key"},
      {"no key", [](RequestParts& r) { set_header(r, "X-Api-Key", ""); }, 400, "X-Api-Key"},
      {"two content types",
       [](RequestParts& r) { r.headers.push_back("content-type: application/json"); }, 400,
       "Content-Type"},
      {"connection close", [](RequestParts& r) { set_header(r, "Connection", "close"); }, 400,
       "Connection"},
      {"other resource", [](RequestParts& r) { set_header(r, "X-Api-Resource-Id", "x"); }, 400,
       "X-Api-Resource-Id"},
      {"upper-case request id",
       [](RequestParts& r) {
         std::string id = fresh_request_id();
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         set_header(r, "X-Api-Request-Id", id);
       },
       400, "X-Api-Request-Id"},
      {"version 1 request id",
       [](RequestParts& r) {
         std::string id = fresh_request_id();
         id[14] = '1';
         set_header(r, "X-Api-Request-Id", id);
       },
       400, "X-Api-Request-Id"},
      {"chunked body", [](RequestParts& r) { set_header(r, "Transfer-Encoding", "chunked"); }, 400,
       "Content-Length"},
      {"expect", [](RequestParts& r) { set_header(r, "Expect", "100-continue"); }, 400, "Expect"},
      {"sample rate as a fraction", [](RequestParts& r) { r.body = body_with("24000", "24000.0"); },
       400, "sample_rate"},
      {"rate too fast", [](RequestParts& r) { r.body = request_body("hi", 101); }, 400,
       "speech_rate"},
      {"other speaker", [](RequestParts& r) { r.body = request_body("hi", 0, "someone"); }, 400,
       "speaker"},
      {"extra member", [](RequestParts& r) { r.body = body_with("{\"uid\"", "{\"x\":1,\"uid\""); },
       400, "unexpected member"},
      {"other namespace", [](RequestParts& r) { r.body = body_with("BidirectionalTTS", "TTS"); },
       400, "namespace"},
      {"trailing bytes", [](RequestParts& r) { r.body += "x"; }, 400, "JSON"},
      {"empty text", [](RequestParts& r) { r.body = request_body(""); }, 400, "text"},
      {"other path", [](RequestParts& r) { r.path = "/api/v3/tts/bidirectional"; }, 404, "target"},
      {"GET", [](RequestParts& r) { r.method = "GET"; }, 405, "POST"},
      {"unknown scenario", [](RequestParts& r) { r.body = request_body("[sim:nope] x"); }, 400,
       "unknown scenario"},
      {"misspelt parameter", [](RequestParts& r) { r.body = request_body("[sim:stall msec=5] x"); },
       400, "unknown parameter"},
      {"parameter out of range",
       [](RequestParts& r) { r.body = request_body("[sim:status code=99] x"); }, 400, "code"},
  };
  return cases;
}

using SimCheckTest = SharedToneSimTest<CheckCase>;

TEST_P(SimCheckTest, AnswersWithTheExpectedStatus) {
  const CheckCase& c = GetParam();
  RequestParts request = valid_request("hello");
  c.bend(request);
  const Exchange answer = send(sim_->port(), request);
  ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
  EXPECT_EQ(answer.status, c.status) << answer.body;
  if (c.status != 200) {
    EXPECT_NE(answer.body.find(c.message_part), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1) << "one line: " << answer.body;
  } else {
    EXPECT_EQ(kinds(split_lines(answer.body)).back(), 'E');
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, SimCheckTest, ::testing::ValuesIn(check_cases()),
                         [](const auto& param_info) {
                           std::string name = param_info.param.label;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(SimRecording, RecordsEveryRequestWithItsConnectionHeadersAndBody) {
  VendorSim sim(VendorSimOptions{.api_key = "k1", .speech = "tone"});
  CURL* reused = curl_easy_init();
  RequestParts first = valid_request("100% ünï\ttext");
  set_header(first, "X-Api-Key", "k1");
  RequestParts second = valid_request("[sim:no_audio] again");
  set_header(second, "X-Api-Key", "k1");
  RequestParts refused = valid_request("refused");  // default key: 401, still recorded
  EXPECT_EQ(send(sim.port(), first, reused).status, 200);
  EXPECT_EQ(send(sim.port(), second, reused).status, 200);
  EXPECT_EQ(send(sim.port(), refused).status, 401);
  curl_easy_cleanup(reused);

  const auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].connection, 1);
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(requests[2].connection, 2);
  const std::vector<const RequestParts*> sent = {&first, &second, &refused};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& got = requests[i];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/api/v3/tts/unidirectional");
    EXPECT_EQ(got.body, sent[i]->body);
    EXPECT_EQ(got.header("x-api-request-id"), sent[i]->request_id);
    EXPECT_EQ(got.header_count("Content-Type"), 1u);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(sent[i]->body.size()));
    // The five headers arrive in the order they were sent, under the names sent.
    std::vector<std::string> names;
    for (const auto& [name, value] : got.headers) {
      if (name.starts_with("X-") || name == "Content-Type" || name == "Connection") {
        names.push_back(name);
      }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Connection", "X-Api-Resource-Id",
                                               "X-Api-Request-Id", "X-Api-Key"}));
  }
  // Control calls neither count as connections nor get recorded.
  EXPECT_EQ(sim.connections_accepted(), 2);
  EXPECT_EQ(sim.requests().size(), 3u);
}

TEST(SimHold, HeldRequestsWaitForReleaseWithoutBlockingOthers) {
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  const auto held_request = [&] {
    return std::async(std::launch::async,
                      [port = sim.port()] { return send(port, valid_request("[sim:hold] wait")); });
  };
  auto first = held_request();
  auto second = held_request();
  ASSERT_TRUE(eventually([&] { return sim.held() == 2; })) << sim.held();
  EXPECT_EQ(sim.requests().size(), 2u) << "held requests are recorded before they wait";

  const Exchange other = send(sim.port(), valid_request("not held"));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  sim.release_held();
  EXPECT_EQ(sim.held(), 0);
  for (auto* pending : {&first, &second}) {
    const Exchange answer = pending->get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(std::regex_match(kinds(split_lines(answer.body)), std::regex("A+SE")));
  }

  // A release covers only the requests held at that moment.
  auto later = held_request();
  ASSERT_TRUE(eventually([&] { return sim.held() == 1; }));
  EXPECT_EQ(later.wait_for(0s), std::future_status::timeout);
  sim.release_held();
  EXPECT_EQ(later.get().status, 200);
  EXPECT_EQ(sim.connections_accepted(), 4);
}

TEST(SimCertificates, UnknownCaIsRefusedByTheTestCa) {
  VendorSim sim(VendorSimOptions{.unknown_ca = true, .speech = "tone"});
  const Exchange refused = send(sim.port(), valid_request("hello"));
  EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(refused.code);
  const Exchange accepted = send(sim.port(), valid_request("hello"), nullptr,
                                 std::string(KESTROVA_TEST_CERT_DIR) + "/unknown-ca.pem");
  EXPECT_EQ(accepted.code, CURLE_OK) << curl_easy_strerror(accepted.code);
  // Only the handshake that succeeded carried a request.
  EXPECT_EQ(sim.connections_accepted(), 1);
}

TEST(SimProcess, FixedPortIsUsedAndTermEndsTheSimulator) {
  const int port = free_port();
  auto sim = std::make_unique<VendorSim>(VendorSimOptions{.port = port, .speech = "tone"});
  EXPECT_EQ(sim->port(), port);
  EXPECT_EQ(send(port, valid_request("hello")).status, 200);
  sim->process().signal(SIGTERM);
  EXPECT_EQ(sim->process().wait_exit(10s), 0);
}

}  // namespace
}  // namespace kestrova::testing::sim
