// A reply that is followed by a close says so. Refusals sent before the request body is read
// are the hard case: the server must either drain the rest of the body before the reply head
// goes out, or put `Connection: close` on the head. A pooling client (an SDK, nginx) sends its
// next request into a connection that a keep-alive reply promised, so an unannounced close
// fails that request.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

struct BodyShape {
  std::string name;
  // Header lines and the bytes sent after the head.
  std::function<std::pair<std::string, std::string>()> make;
};

std::string chunked(std::size_t total) {
  std::string out;
  const std::string piece(64 * 1024, 'x');
  for (std::size_t sent = 0; sent < total; sent += piece.size()) {
    out += "10000\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

const std::vector<BodyShape>& body_shapes() {
  static const std::vector<BodyShape> shapes = {
      {"no body",
       [] {
         return std::pair<std::string, std::string>{"", ""};
       }},
      {"small body",
       [] {
         const std::string body = R"({"input":"hi"})";
         return std::pair<std::string, std::string>{
             "Content-Length: " + std::to_string(body.size()) + "\r\n", body};
       }},
      {"1 MiB with Content-Length",
       [] {
         return std::pair<std::string, std::string>{
             "Content-Length: " + std::to_string(kMiB) + "\r\n", std::string(kMiB, 'x')};
       }},
      {"1 MiB chunked",
       [] {
         return std::pair<std::string, std::string>{"Transfer-Encoding: chunked\r\n",
                                                    chunked(kMiB)};
       }},
      {"100-continue, body never sent",
       [] {
         return std::pair<std::string, std::string>{
             "Content-Length: 1000\r\nExpect: 100-continue\r\n", ""};
       }},
  };
  return shapes;
}

struct Refusal {
  std::string name;
  int status;
  std::string method;
  std::string headers;
};

// Sends one refused request of the given shape and checks what follows its reply.
void expect_truthful_reply(int port, const Refusal& refusal, const BodyShape& shape) {
  SCOPED_TRACE(refusal.name + " / " + shape.name);
  RawConnection client(port);
  const auto [length_headers, body] = shape.make();
  const std::string head = refusal.method + " /v1/audio/speech HTTP/1.1\r\nHost: a\r\n" +
                           refusal.headers + length_headers + "\r\n";
  ASSERT_TRUE(client.send(head));
  // The body may be refused midway when the server closes: that is allowed, a lie is not.
  std::thread sender([&client, &body] { (void)client.send(body); });
  auto reply = client.read_reply(10s);
  sender.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, refusal.status);
  if (reply->header("Connection").value_or("") == "close") {
    EXPECT_TRUE(client.wait_closed(5s));
    return;
  }
  // A keep-alive reply: the connection must carry the next request.
  ASSERT_TRUE(client.send("GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto next = client.read_reply(5s);
  ASSERT_TRUE(next) << "keep-alive reply followed by a close";
  EXPECT_EQ(next->status, 404);
}

TEST(KeepAlive, RefusalsBeforeTheBodyIsReadNeverPromiseAConnectionThatCloses) {
  auto sim = start_sim_for_server();
  auto env = simulator_environment();
  env["OPENAI_TTS_API_KEY"] = "good";
  env["TRUSTED_PROXIES"] = "127.0.0.1";
  TtsServer server(env);

  // Fill one client's window (a quick 400 still counts), and hold every concurrency slot.
  for (int i = 0; i < 100; ++i) {
    const auto r = http_request(server.port(), "POST", "/v1/audio/speech",
                                {"Authorization: Bearer good", "X-Forwarded-For: full"}, "{}");
    ASSERT_EQ(r.status, 400);
  }
  // Each handler gives its slot back as it ends, just before its access-log line.
  ASSERT_TRUE(server.process().wait_stderr(
      [](const std::string& log) {
        std::size_t n = 0;
        for (auto at = log.find(" 400 "); at != std::string::npos; at = log.find(" 400 ", at + 1))
          ++n;
        return n >= 100;
      },
      10s));
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    const std::string body = R"({"input":"[sim:hold] held"})";
    ASSERT_TRUE(held.back()->send(
        "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer good\r\n"
        "X-Forwarded-For: holder" +
        std::to_string(i) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body));
  }
  for (int i = 0; i < 500 && sim->held() < 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sim->held(), 10);

  const std::vector<Refusal> refusals = {
      {"router 405", 405, "PUT", ""},
      {"wrong key", 401, "POST", "Authorization: Bearer wrong\r\n"},
      {"rate window", 429, "POST", "Authorization: Bearer good\r\nX-Forwarded-For: full\r\n"},
  };
  for (const auto& refusal : refusals) {
    for (const auto& shape : body_shapes()) expect_truthful_reply(server.port(), refusal, shape);
  }
  // The busy refusal comes after the body has been read and checked, so the connection goes on.
  {
    RawConnection client(server.port());
    const std::string body = R"({"input":"eleventh"})";
    ASSERT_TRUE(client.send(
        "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer good\r\n"
        "X-Forwarded-For: fresh\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body));
    const auto busy = client.read_reply(10s);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_FALSE(busy->has_header("Connection"));
    ASSERT_TRUE(client.send("GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n"));
    const auto next = client.read_reply(5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 404);
  }
  sim->release_held();
  for (auto& c : held) EXPECT_TRUE(c->read_reply(10s));
}

TEST(KeepAlive, ConfigurationRefusalNeverPromisesAConnectionThatCloses) {
  TtsServer server(base_environment(), ServerBuild::Default);
  const Refusal refusal{"configuration", 503, "POST", ""};
  for (const auto& shape : body_shapes()) expect_truthful_reply(server.port(), refusal, shape);
}

}  // namespace
}  // namespace kestrova::testing
