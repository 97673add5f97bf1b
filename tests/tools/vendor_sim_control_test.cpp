// The simulator's request checks, its recording and its control endpoints.
#include <fstream>
#include <future>
#include <optional>
// GCC 12 reports a false maybe-uninitialized inside <regex> when sanitizers are on; the
// warning is silenced for that header only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <set>
#pragma GCC diagnostic pop
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/sim_exchange.h"
#include "tests/support/vendor_sim.h"
#include "tests/support/wav_readers.h"
#include "tests/tools/case_names.h"

namespace kestrova::testing::sim {
namespace {

using namespace std::chrono_literals;

// Polls the simulator until `done` holds; false after 10 s.
template <class Done>
bool eventually(Done done) {
  // The steady clock is immune to changes of the system time. The condition is tested before the
  // first sleep, so one that already holds costs no delay.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One deviation from a valid request and the answer it must get. `bend` edits the request in
// place; `message_part` must occur in the body of a refusal and is not looked at when `status` is
// 200.
struct CheckCase {
  std::string label;
  std::function<void(RequestParts&)> bend;
  long status;
  std::string message_part;
};

// Swaps the first occurrence of `from` in the valid body for "hello". `from` has to occur there:
// otherwise find() gives npos and replace() throws std::out_of_range, so a case that no longer
// fits the body fails instead of quietly sending a valid request.
std::string body_with(const std::string& from, const std::string& to) {
  std::string body = request_body("hello");
  body.replace(body.find(from), from.size(), to);
  return body;
}

// The valid body with req_params.additions set to this JSON text.
std::string with_additions(const std::string& additions) {
  // The text goes in unquoted, so the caller decides the JSON type: R"("[1]")" makes additions a
  // string that holds an array, while R"({"context_texts":["calm"]})" makes it an object.
  return body_with("\"audio_params\"", "\"additions\":" + additions + ",\"audio_params\"");
}

// The table is built on the first call and then lives until the program ends, so the reference
// stays valid. Labels must still differ once LabelName has replaced their punctuation and spaces,
// because GoogleTest rejects duplicate names within a suite.
const std::vector<CheckCase>& check_cases() {
  static const std::vector<CheckCase> cases = {
      {"valid", [](RequestParts&) {}, 200, ""},
      {"slowest rate", [](RequestParts& r) { r.body = request_body("hi", -50); }, 200, ""},
      {"fastest rate", [](RequestParts& r) { r.body = request_body("hi", 100); }, 200, ""},
      {"mp3", [](RequestParts& r) { r.body = body_with("\"wav\"", "\"mp3\""); }, 200, ""},
      {"ogg_opus", [](RequestParts& r) { r.body = body_with("\"wav\"", "\"ogg_opus\""); }, 200, ""},
      {"pcm", [](RequestParts& r) { r.body = body_with("\"wav\"", "\"pcm\""); }, 200, ""},
      {"OpenAI's opus", [](RequestParts& r) { r.body = body_with("\"wav\"", "\"opus\""); }, 400,
       "format"},
      {"format as a number", [](RequestParts& r) { r.body = body_with("\"wav\"", "3"); }, 400,
       "format"},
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
         // Digits and hyphens pass through unchanged, so only the hexadecimal letters differ from
         // a valid id. The cast to unsigned char is needed because toupper() is undefined for
         // negative char values.
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         set_header(r, "X-Api-Request-Id", id);
       },
       400, "X-Api-Request-Id"},
      {"version 1 request id",
       [](RequestParts& r) {
         std::string id = fresh_request_id();
         // In the 8-4-4-4-12 layout of a UUID the version digit opens the third group, at index 8
         // + 1 + 4 + 1 = 14.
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
      {"additions",
       [](RequestParts& r) {
         // The inner quotes are escaped, so the value is a JSON string whose content is an object.
         // The unknown member "x" is accepted inside it, whereas the "extra member" case shows
         // that the body itself refuses one.
         r.body = with_additions(R"("{\"context_texts\":[\"calm\"],\"x\":1}")");
       },
       200, ""},
      {"additions as an object",
       [](RequestParts& r) { r.body = with_additions(R"({"context_texts":["calm"]})"); }, 400,
       "additions must be a string"},
      {"additions not JSON", [](RequestParts& r) { r.body = with_additions(R"("{context}")"); },
       400, "additions is not JSON"},
      {"additions an array", [](RequestParts& r) { r.body = with_additions(R"("[1]")"); }, 400,
       "additions must hold a JSON object"},
      {"context_texts a string",
       [](RequestParts& r) { r.body = with_additions(R"("{\"context_texts\":\"calm\"}")"); }, 400,
       "context_texts"},
      {"word times asked",
       [](RequestParts& r) {
         // Puts both switches in front of an existing member, which keeps the commas right. One is
         // false and one true, so both boolean values are shown to pass.
         r.body = body_with("\"speech_rate\"",
                            "\"enable_timestamp\":false,\"enable_subtitle\":true,\"speech_rate\"");
       },
       200, ""},
      {"enable_subtitle as a string",
       [](RequestParts& r) {
         r.body = body_with("\"speech_rate\"", "\"enable_subtitle\":\"true\",\"speech_rate\"");
       },
       400, "enable_subtitle"},
      {"enable_subtitle null",
       [](RequestParts& r) {
         // An explicit null is refused, although the same member may be left out altogether, as in
         // the plain valid body.
         r.body = body_with("\"speech_rate\"", "\"enable_subtitle\":null,\"speech_rate\"");
       },
       400, "enable_subtitle"},
      {"enable_timestamp as a number",
       [](RequestParts& r) {
         r.body = body_with("\"speech_rate\"", "\"enable_timestamp\":1,\"speech_rate\"");
       },
       400, "enable_timestamp"},
      {"unknown scenario", [](RequestParts& r) { r.body = request_body("[sim:nope] x"); }, 400,
       "unknown scenario"},
      {"misspelt parameter", [](RequestParts& r) { r.body = request_body("[sim:stall msec=5] x"); },
       400, "unknown parameter"},
      {"parameter out of range",
       [](RequestParts& r) { r.body = request_body("[sim:status code=99] x"); }, 400, "code"},
      {"unknown way to close",
       [](RequestParts& r) { r.body = request_body("[sim:unanswered close=fin] x"); }, 400,
       "close"},
  };
  return cases;
}

using SimCheckTest = SharedToneSimTest<CheckCase>;

// Starts from a request that would be accepted and applies the single change of the case, so the
// status can be put down to that change.
TEST_P(SimCheckTest, AnswersWithTheExpectedStatus) {
  const CheckCase& c = GetParam();
  RequestParts request = valid_request("hello");
  c.bend(request);
  const Exchange answer = send(sim_->port(), request);
  ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
  EXPECT_EQ(answer.status, c.status) << answer.body;
  if (c.status != 200) {
    EXPECT_NE(answer.body.find(c.message_part), std::string::npos) << answer.body;
    // The first newline must also be the last byte, which means exactly one terminated line. An
    // empty body would satisfy this comparison, since both sides become npos, but it fails the
    // search for `message_part` just before.
    EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1) << "one line: " << answer.body;
  } else {
    // A status of 200 is sent before the stream is complete, so the last line is checked too: it
    // has to be the end record.
    EXPECT_EQ(kinds(split_lines(answer.body)).back(), 'E');
  }
}

// The label "upper-case request id" becomes the test name upper_case_request_id.
INSTANTIATE_TEST_SUITE_P(Requests, SimCheckTest, ::testing::ValuesIn(check_cases()),
                         LabelName());

TEST(SimRecording, RecordsEveryRequestWithItsConnectionHeadersAndBody) {
  // The simulator expects "k1" here, so a request left with the default key is refused.
  VendorSim sim(VendorSimOptions{.api_key = "k1", .speech = "tone"});
  // Sending through one handle lets libcurl keep the connection open, which is why the first two
  // requests are expected on connection 1 and the third, sent without the handle, on connection 2.
  CURL* reused = curl_easy_init();
  // A percent sign, letters outside ASCII and a tab would expose a recording that unescapes,
  // re-encodes or trims the body.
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
  // Holds the requests in the order they were sent, so index i pairs each recorded request with
  // its original.
  const std::vector<const RequestParts*> sent = {&first, &second, &refused};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& got = requests[i];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/api/v3/tts/unidirectional");
    EXPECT_EQ(got.body, sent[i]->body);
    // The name is asked for in lower case although it was sent, and is recorded, in mixed case:
    // the lookup has to ignore case while the stored names keep theirs.
    EXPECT_EQ(got.header("x-api-request-id"), sent[i]->request_id);
    EXPECT_EQ(got.header_count("Content-Type"), 1u);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(sent[i]->body.size()));
    // The five headers arrive in the order they were sent, under the names sent.
    std::vector<std::string> names;
    // Leaves out the headers that libcurl adds by itself, such as Host and Accept, whose order is
    // not under test.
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
  // The earlier calls that fetched the counts were control calls themselves, so a recorder that
  // included them would show more than three here.
  EXPECT_EQ(sim.requests().size(), 3u);
}

TEST(SimRecording, RecordsTheObjectThatAdditionsHeldAsParsed) {
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  struct Case {
    std::optional<std::string> additions;  // JSON text of the member; none: absent
    std::optional<std::string> recorded;
  };
  // The recorded form is the parsed object written out again: spaces outside strings disappear and
  // the members keep their order. The third text is a well-formed JSON string whose content does
  // not parse, so the body is recorded with no additions beside it.
  const std::vector<Case> cases = {
      {R"(" { \"context_texts\" : [\"calm\"] , \"n\":1 } ")",
       R"({"context_texts":["calm"],"n":1})"},
      {std::nullopt, std::nullopt},
      {R"("not JSON")", std::nullopt},  // refused, recorded without it
  };
  for (const auto& c : cases) {
    RequestParts request = valid_request("hello");
    if (c.additions) request.body = with_additions(*c.additions);
    (void)send(sim.port(), request);
    const auto requests = sim.requests();
    // back() on an empty vector is undefined, so the test has to stop here if nothing was
    // recorded. The cases share one simulator, and the newest entry belongs to the current case.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().body, request.body);
    EXPECT_EQ(requests.back().additions, c.recorded) << request.body;
  }
}

// A context_texts makes the speech audibly other: slower, in the tone and in espeak-ng's voice,
// so that a test of the service can hear that the style arrived.
TEST(SimStyle, AStyledRequestIsSpokenSlower) {
  // The tone needs no outside program and is tested everywhere; the second voice joins in only
  // where its program is installed.
  std::vector<std::string> voices = {"tone"};
  if (!find_program("espeak-ng").empty()) voices.emplace_back("espeak");
  for (const auto& voice : voices) {
    SCOPED_TRACE(voice);
    VendorSim sim(VendorSimOptions{.speech = voice});
    // Returns the number of audio bytes in the answer, or 0 when the records do not form complete
    // WAVs. Sizes can stand in for durations because each comparison stays within one voice.
    const auto data_bytes = [&](const std::string& additions) -> std::size_t {
      RequestParts request = valid_request("hello");  // with_additions speaks "hello" too
      if (!additions.empty()) request.body = with_additions(additions);
      const auto wav = wav_of_records(split_lines(send(sim.port(), request).body));
      const auto facts = wav ? wav_facts(*wav) : std::nullopt;
      return facts ? facts->data_bytes : 0;
    };
    const std::size_t plain = data_bytes("");
    // Without this check, two failed answers would compare as 0 == 0 below and pass.
    ASSERT_GT(plain, 0u);
    // Only a non-empty first item is a style.
    EXPECT_EQ(data_bytes(R"("{\"context_texts\":[]}")"), plain);
    EXPECT_EQ(data_bytes(R"("{\"context_texts\":[\"\"]}")"), plain);
    const std::size_t styled = data_bytes(R"("{\"context_texts\":[\"calm\",\"x\"]}")");
    if (voice == "tone") {
      // Five characters of 60 ms at 24000 Hz and two bytes a sample are 14400 bytes; the styled
      // answer must have exactly 21600.
      EXPECT_EQ(styled, plain * 3 / 2);
    } else {
      // Synthesized speech does not stretch by an exact factor, so a quarter more than the plain
      // size is enough.
      EXPECT_GT(styled, plain * 5 / 4);
    }
  }
}

// Sends the head of a request announcing `parts.body`, then gives up before any body byte.
void send_head_only(int port, const RequestParts& parts) {
  CURL* curl = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + parts.path;
  const std::string ca = VendorSim::ca_file();
  curl_slist* list = nullptr;
  // curl_slist_append() copies the text, but libcurl uses the list itself during the transfer, so
  // it is freed only after the handle has been cleaned up.
  for (const auto& header : parts.headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // Keeps proxy settings in the environment from diverting a request meant for the loopback
  // address.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // With a size but no POSTFIELDS, libcurl announces this length and takes the body from the read
  // callback. That gives a head that promises bytes which never come.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(parts.body.size()));
  // libcurl asks for the body only once the head is out.
  curl_easy_setopt(
      curl, CURLOPT_READFUNCTION,
      +[](char*, std::size_t, std::size_t, void*) -> std::size_t { return CURL_READFUNC_ABORT; });
  // This is the code libcurl returns when the read callback aborts. Another code would mean that
  // the transfer ended before or without asking for the body.
  EXPECT_EQ(curl_easy_perform(curl), CURLE_ABORTED_BY_CALLBACK);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
}

TEST(SimRecording, CountsEveryHeadButRecordsOnlyWholeRequests) {
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  send_head_only(sim.port(), valid_request("never sent"));
  // The client has already given up and gets no answer that would show the head was processed, so
  // the count is polled. The second request needs no polling, because its answer proves that its
  // head was read.
  ASSERT_TRUE(eventually([&] { return sim.heads() == 1; })) << sim.heads();
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_EQ(send(sim.port(), valid_request("whole")).status, 200);
  EXPECT_EQ(sim.heads(), 2);
  EXPECT_EQ(sim.requests().size(), 1u);
}

TEST(SimUnanswered, ReadsTheWholeRequestThenClosesWithoutAByte) {
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  // An orderly close before any byte shows up in libcurl as GOT_NOTHING and a reset as RECV_ERROR,
  // so the result tells the ways of closing apart as far as a client can see them.
  const struct {
    const char* close;
    CURLcode seen;
  } cases[] = {
      {"tcp", CURLE_GOT_NOTHING},
      {"notify", CURLE_GOT_NOTHING},
      {"reset", CURLE_RECV_ERROR},
  };
  std::size_t recorded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close);
    const RequestParts request =
        valid_request(std::string("[sim:unanswered close=") + c.close + "] hello");
    const Exchange answer = send(sim.port(), request);
    EXPECT_EQ(answer.code, c.seen) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, 0);
    EXPECT_TRUE(answer.headers.empty()) << answer.headers;
    const auto requests = sim.requests();
    // The expected count goes 1, 2, 3 with the cases. The recorded body then shows that the
    // simulator had read the request to its end before closing.
    ASSERT_EQ(requests.size(), ++recorded);
    EXPECT_EQ(requests.back().body, request.body);
  }
  // One head for each case: the client did not silently repeat a request that went unanswered.
  EXPECT_EQ(sim.heads(), 3);
}

TEST(SimKeepAlive, ClosesAConnectionIdleForTheKeepAliveTime) {
  VendorSim sim(VendorSimOptions{.speech = "tone", .keepalive_ms = 1000});
  CURL* reused = curl_easy_init();
  EXPECT_EQ(send(sim.port(), valid_request("one"), reused).status, 200);
  // Follows at once, well within the 1000 ms of idle time, so the open connection is used again.
  EXPECT_EQ(send(sim.port(), valid_request("two, at once"), reused).status, 200);
  EXPECT_EQ(sim.connections_accepted(), 1);
  // The close shows in the simulator's log; a new request then needs a new connection.
  ASSERT_TRUE(eventually(
      [&] { return sim.process().stderr_text().find("idle for 1000 ms") != std::string::npos; }));
  // The handle still remembers the closed connection. libcurl has to notice that and open a new
  // one, which raises the count to 2 without failing the request.
  EXPECT_EQ(send(sim.port(), valid_request("three, later"), reused).status, 200);
  curl_easy_cleanup(reused);
  EXPECT_EQ(sim.connections_accepted(), 2);
  EXPECT_EQ(sim.requests().size(), 3u);
}

TEST(SimHold, HeldRequestsWaitForReleaseWithoutBlockingOthers) {
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  // A held request blocks its caller until the release, so each runs on its own thread. The port
  // is copied into the inner lambda, which therefore needs nothing from this scope.
  const auto held_request = [&] {
    return std::async(std::launch::async,
                      [port = sim.port()] { return send(port, valid_request("[sim:hold] wait")); });
  };
  // The futures are declared after `sim` and so are destroyed before it. The destructor of a
  // future from std::async waits for its thread, so the simulator outlives the requests even if a
  // check ends the test early.
  auto first = held_request();
  auto second = held_request();
  ASSERT_TRUE(eventually([&] { return sim.held() == 2; })) << sim.held();
  EXPECT_EQ(sim.requests().size(), 2u) << "held requests are recorded before they wait";

  const Exchange other = send(sim.port(), valid_request("not held"));
  EXPECT_EQ(other.status, 200);
  // A wait of zero only asks for the state: the first request is still pending although a later
  // one has been answered.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  sim.release_held();
  EXPECT_EQ(sim.held(), 0);
  for (auto* pending : {&first, &second}) {
    const Exchange answer = pending->get();
    EXPECT_EQ(answer.status, 200);
    // After the release the answer is an ordinary complete stream, with audio, a sentence line and
    // the end record.
    EXPECT_TRUE(std::regex_match(kinds(split_lines(answer.body)), std::regex("A+SE")));
  }

  // A release covers only the requests held at that moment.
  auto later = held_request();
  ASSERT_TRUE(eventually([&] { return sim.held() == 1; }));
  EXPECT_EQ(later.wait_for(0s), std::future_status::timeout);
  sim.release_held();
  EXPECT_EQ(later.get().status, 200);
  // Two held requests, the one that was not held and the later one each opened their own
  // connection.
  EXPECT_EQ(sim.connections_accepted(), 4);
}

TEST(SimCertificates, UnknownCaIsRefusedByTheTestCa) {
  VendorSim sim(VendorSimOptions{.unknown_ca = true, .speech = "tone"});
  const Exchange refused = send(sim.port(), valid_request("hello"));
  EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(refused.code);
  // The same request passes once the other CA file is trusted, so the first refusal was about the
  // issuer and not about the host name or the server.
  const Exchange accepted = send(sim.port(), valid_request("hello"), nullptr,
                                 std::string(KESTROVA_TEST_CERT_DIR) + "/unknown-ca.pem");
  EXPECT_EQ(accepted.code, CURLE_OK) << curl_easy_strerror(accepted.code);
  // Only the handshake that succeeded carried a request.
  EXPECT_EQ(sim.connections_accepted(), 1);
}

TEST(TestPorts, NeverAFixedPortOfTheProjectNorAnEphemeralOne) {
  // Drawn often enough that a range holding the simulator's port would give it out (the
  // quick start's simulator, or another test's, then cannot bind), and checked against the
  // kernel's own ephemeral range, from which client sockets take theirs.
  int ephemeral_first = 32768;
  // Where the file cannot be opened, the usual Linux lower bound of 32768 stays in force. The file
  // holds the first and the last port of the range, and only the first is needed.
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    range >> ephemeral_first;
  }
  const std::set<int> fixed = {8080, 6379, 29443, KESTROVA_SIM_FIXED_PORT};
  std::set<int> seen;
  for (int i = 0; i < 50000; ++i) {
    const int port = free_port();
    ASSERT_EQ(fixed.count(port), 0u) << port;
    ASSERT_LT(port, ephemeral_first);
    // Ports below 1024 normally need privileges to bind.
    ASSERT_GE(port, 1024);
    seen.insert(port);
  }
  EXPECT_GT(seen.size(), 1000u);  // drawn from a range, not a handful
}

TEST(SimProcess, FixedPortIsUsedAndTermEndsTheSimulator) {
  const int port = free_port();
  auto sim = std::make_unique<VendorSim>(VendorSimOptions{.port = port, .speech = "tone"});
  EXPECT_EQ(sim->port(), port);
  EXPECT_EQ(send(port, valid_request("hello")).status, 200);
  sim->process().signal(SIGTERM);
  // Exit status 0 means that the simulator handled SIGTERM and left by itself; being killed by the
  // signal, or still running after 10 s, would not compare equal to 0.
  EXPECT_EQ(sim->process().wait_exit(10s), 0);
}

}  // namespace
}  // namespace kestrova::testing::sim
