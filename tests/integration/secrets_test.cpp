// Keys stay secret: with a recognisable vendor key and caller keys, every kind of request
// (success, each refusal, each vendor failure, health) leaves neither key in any reply byte,
// in the log or in the standard output, also when the vendor refuses the key it was sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/integration_support.h"
#include "tests/support/http_client.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing::integration {
namespace {

using namespace std::chrono_literals;

// Random-looking, so that no other text of a run can hold them by chance.
constexpr char kVendorKey[] = "vk-Q7mX2r9LpT4wZ8bN3cV6hJ1d";
constexpr char kRefusedVendorKey[] = "vk-W3eR7tY1uI5oP9aS2dF6gH0jM";
constexpr char kCallerKey[] = "ck-5fR8tY2uI9oP3aS6dF1gH4jKx";
constexpr char kOtherCallerKey[] = "ck-Z1xC4vB7nM0qW3eR6tY9uI2oL";

const std::vector<std::string> kSecrets = {kVendorKey, kRefusedVendorKey, kCallerKey,
                                           kOtherCallerKey};

std::string bearer(const std::string& key) {
  return "Authorization: Bearer " + key;
}

// Every secret that `text` holds.
std::vector<std::string> secrets_in(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& s : kSecrets) {
    if (text.find(s) != std::string::npos) found.push_back(s);
  }
  return found;
}

struct Case {
  std::string name;
  std::string request;
  int status;
};

std::vector<Case> cases() {
  const std::string key = bearer(kCallerKey);
  const std::string body = input_body("secret keeping");
  auto speech = [&](const std::string& b, std::vector<std::string> headers) {
    return speech_request(b, headers);
  };
  return {
      {"success", speech(body, {key}), 200},
      {"success, second key", speech(body, {bearer(kOtherCallerKey)}), 200},
      {"no key", speech(body, {}), 401},
      {"wrong scheme", speech(body, {std::string("Authorization: bearer ") + kCallerKey}), 401},
      {"key with a character more", speech(body, {bearer(std::string(kCallerKey) + "x")}), 401},
      {"key with a character less",
       speech(body, {bearer(std::string(kCallerKey).substr(0, sizeof kCallerKey - 2))}), 401},
      {"rate limit", speech("{}", {key, "X-Forwarded-For: 203.0.113.5"}), 429},
      {"invalid json", speech("[", {key}), 400},
      {"empty input", speech(R"({"input":""})", {key}), 400},
      {"input too long", speech(input_body(std::string(5001, 'a')), {key}), 400},
      {"body too large", speech(std::string(kMiB + 1, 'x'), {key}), 413},
      {"put", speech_request(body, {key}, "PUT"), 405},
      {"vendor refuses with 401", speech(input_body("[sim:status code=401] no"), {key}), 500},
      {"vendor 500", speech(input_body("[sim:status code=500] no"), {key}), 500},
      {"vendor resets", speech(input_body("[sim:abrupt_close] cut"), {key}), 500},
      {"vendor fails after audio", speech(input_body("[sim:fail_after_audio] half"), {key}), 500},
      {"vendor sends bad lines", speech(input_body("[sim:undecodable audio=0] junk"), {key}), 500},
      {"preflight", "OPTIONS /v1/audio/speech HTTP/1.1\r\nHost: a\r\n" + key + "\r\n\r\n", 200},
      {"health", "GET /health HTTP/1.1\r\nHost: a\r\n" + key + "\r\n\r\n", 200},
      {"root", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 302},
      {"unknown path", "GET /v1/models HTTP/1.1\r\nHost: a\r\n" + key + "\r\n\r\n", 404},
  };
}

HttpReply exchange(int port, const std::string& request) {
  RawConnection c(port);
  EXPECT_TRUE(c.send(request));
  auto reply = c.read_reply(30s);
  return reply ? *reply : HttpReply{};
}

TEST(Secrets, NoKeyInAnyReplyOrLogLine) {
  VendorSimOptions sim_options;
  sim_options.speech = "tone";
  sim_options.api_key = kVendorKey;
  auto sim_process = start_sim_for_server(sim_options);
  VendorSim& sim = *sim_process;
  auto env = simulator_environment();
  env["BYTEDANCE_TTS_API_KEY"] = kVendorKey;
  env["OPENAI_TTS_API_KEY"] = std::string(kCallerKey) + ", " + kOtherCallerKey;
  env["TRUSTED_PROXIES"] = "127.0.0.1";
  TtsServer server(env);

  // The rate-limit case needs a full window, and a busy refusal needs every slot held.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(exchange(server.port(),
                       speech_request("{}", {bearer(kCallerKey), "X-Forwarded-For: 203.0.113.5"}))
                  .status,
              400);
  }
  std::string replies;
  int checked = 0;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = exchange(server.port(), c.request);
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    EXPECT_TRUE(secrets_in(reply.raw).empty()) << reply.raw.substr(0, 400);
    replies += reply.raw;
    ++checked;
  }
  {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 10; ++i) {
      held.push_back(std::make_unique<RawConnection>(server.port()));
      ASSERT_TRUE(held.back()->send(speech_request(
          input_body("[sim:hold] wait"),
          {bearer(kCallerKey), "X-Forwarded-For: 198.51.100." + std::to_string(i)})));
    }
    for (int i = 0; i < 1000 && sim.held() < 10; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sim.held(), 10);
    const HttpReply busy =
        exchange(server.port(), speech_request(input_body("busy"), {bearer(kCallerKey)}));
    EXPECT_EQ(busy.status, 503);
    EXPECT_TRUE(secrets_in(busy.raw).empty()) << busy.raw;
    sim.release_held();
    for (auto& c : held) {
      const auto reply = c->read_reply(20s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_TRUE(secrets_in(reply->raw).empty());
    }
    checked += 11;
  }

  // The same vendor, sent a key it refuses: the refusal is logged, the key is not.
  auto refused_env = env;
  refused_env["BYTEDANCE_TTS_API_KEY"] = kRefusedVendorKey;
  TtsServer refused(refused_env);
  const HttpReply refused_reply =
      exchange(refused.port(), speech_request(input_body("refused key"), {bearer(kCallerKey)}));
  EXPECT_EQ(refused_reply.status, 500);
  EXPECT_TRUE(secrets_in(refused_reply.raw).empty());
  ASSERT_TRUE(refused.wait_log("TTS service error: status=401"));
  ++checked;

  // The log did record the run (a silent log would prove nothing).
  ASSERT_TRUE(server.wait_log("TTS service error: status=401, body=simulated status 401"));
  ASSERT_TRUE(server.wait_log("GET /health"));
  const std::string logs = server.log() + server.process().stdout_text() + refused.log() +
                           refused.process().stdout_text();
  for (const auto& s : secrets_in(logs)) ADD_FAILURE() << "the log shows " << s;
  for (const auto& s : secrets_in(replies)) ADD_FAILURE() << "a reply shows " << s;
  const std::size_t lines = static_cast<std::size_t>(std::count(logs.begin(), logs.end(), '\n'));

  Figures("secrets")
      .add("requests", checked + 100)
      .add("log_lines", lines)
      .add("reply_bytes", replies.size())
      .add("keys_found", secrets_in(logs + replies).size());
}

}  // namespace
}  // namespace kestrova::testing::integration
