// Start-up of the real binary: the configuration lines in their order, the banner, the key
// count, the timeout rule, the listener failures, and the listen address.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <thread>

#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/tts_server_process.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

// The message part of each log line (after "file.cpp:NN: "), in order.
std::vector<std::string> messages(const std::string& log) {
  // The log is cut at each newline. A final newline adds no empty entry, because pos then equals
  // log.size() and the loop ends; a last line without a newline is taken whole. "a\nb\n" and
  // "a\nb" both give {a, b}.
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(pos, end - pos);
    // The search for ": " starts at ".cpp:", so "config.cpp:12: Speaker: x" is cut after "12: "
    // and gives "Speaker: x", keeping the colon that belongs to the message. A line without the
    // prefix is kept as it is, so the indexes used by the tests stay in step with the log.
    const auto cpp = line.find(".cpp:");
    const auto colon = cpp == std::string::npos ? std::string::npos : line.find(": ", cpp);
    out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    pos = end + 1;
  }
  return out;
}

// One start of the server: env is laid over base_environment(), and expected is compared with the
// start of the log, so later lines may differ. The name becomes part of the test's name, so it has
// to be unique in the suite and made of letters and digits.
struct StartupCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> expected;  // the first lines of the log, exactly
};

class StartupLog : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupLog, WritesTheConfigurationLinesThenTheBanner) {
  const auto& c = GetParam();
  auto env = base_environment();
  // A case's value replaces the base value of the same name; the other base variables stay.
  for (const auto& [k, v] : c.env) env[k] = v;
  TtsServer server(env, ServerBuild::Default);
  // "Speaker: " is the last line of the banner, so once it is there the lines compared below have
  // been written. A log read earlier could be cut short.
  ASSERT_TRUE(server.wait_log("Speaker: "));
  const auto lines = messages(server.log());
  // This stops the test before the loop can index past the end of a short log.
  ASSERT_GE(lines.size(), c.expected.size()) << server.log();
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(lines[i], c.expected[i]) << "line " << i << "\n" << server.log();
  }
}

// Says that OPENAI_TTS_API_KEY is not set and that all requests will be allowed. It takes the
// place of the line with the key count, so one or the other is the first line of each expected
// list.
const std::string kNoKeys = "警告: OPENAI_TTS_API_KEY 环境变量未设置，将允许所有请求";
// Says that the service goes on running without its TTS function. It follows the warning about a
// failed configuration.
const std::string kKeepsRunning = "服务将继续运行，但TTS功能不可用，请检查环境变量配置";
// The three variables the configuration requires. Cases built on this map get past the check for
// missing variables, which comes before the timeout is read.
const std::map<std::string, std::string> kComplete = {{"BYTEDANCE_TTS_API_KEY", "k"},
                                                      {"BYTEDANCE_TTS_RESOURCE_ID", "r"},
                                                      {"BYTEDANCE_TTS_SPEAKER", "s"}};

std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        std::map<std::string, std::string> extra) {
  // An entry of extra wins over one of the same name in base. Both maps are taken by value, so
  // kComplete itself is not changed.
  for (auto& [k, v] : extra) base[k] = v;
  return base;
}

// The cases pin some rules that are easy to break. The timeout is looked at only after the
// required variables are found, so "abc" leaves no line when the speaker is missing. "-5s" is
// accepted without a complaint. Keys are counted by the commas between them, even when the pieces
// are blank: ",," gives 3 and " " gives 1. The warning about KESTROVA_RATE_LIMIT_BY comes after
// the configuration succeeded and before the banner.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupLog,
    ::testing::Values(
        StartupCase{"Nothing",
                    {},
                    {kNoKeys,
                     "警告: 配置初始化失败: 缺少必需的环境变量: [BYTEDANCE_TTS_API_KEY "
                     "BYTEDANCE_TTS_RESOURCE_ID BYTEDANCE_TTS_SPEAKER]",
                     kKeepsRunning, "Starting Kestrova Server"}},
        StartupCase{"OnlySpeakerMissingAndBadTimeoutNotRead",
                    {{"BYTEDANCE_TTS_API_KEY", "k"},
                     {"BYTEDANCE_TTS_RESOURCE_ID", "r"},
                     {"BYTEDANCE_TTS_TIMEOUT", "abc"}},
                    {kNoKeys, "警告: 配置初始化失败: 缺少必需的环境变量: [BYTEDANCE_TTS_SPEAKER]",
                     kKeepsRunning, "Starting Kestrova Server"}},
        StartupCase{"InvalidTimeout",
                    with(kComplete, {{"BYTEDANCE_TTS_TIMEOUT", "abc"}}),
                    {kNoKeys, "无效的超时设置 'abc'，使用默认值: 30s", "配置初始化成功"}},
        StartupCase{"ValidTimeoutAndTwoKeys",
                    with(kComplete, {{"BYTEDANCE_TTS_TIMEOUT", "-5s"},
                                     {"OPENAI_TTS_API_KEY", " key1 ,\tkey2 "}}),
                    {"已配置 2 个有效的API密钥", "配置初始化成功", "Starting Kestrova Server"}},
        StartupCase{"TwoCommasGiveThreeKeys",
                    with(kComplete, {{"OPENAI_TTS_API_KEY", ",,"}}),
                    {"已配置 3 个有效的API密钥", "配置初始化成功"}},
        StartupCase{"OneSpaceGivesOneKey",
                    with(kComplete, {{"OPENAI_TTS_API_KEY", " "}}),
                    {"已配置 1 个有效的API密钥", "配置初始化成功"}},
        StartupCase{"RateByKeyWithoutKeysWarns",
                    with(kComplete, {{"KESTROVA_RATE_LIMIT_BY", "key"}}),
                    {kNoKeys, "配置初始化成功",
                     "警告: KESTROVA_RATE_LIMIT_BY=key without OPENAI_TTS_API_KEY: the rate "
                     "windows stay per client address",
                     "Starting Kestrova Server"}},
        StartupCase{"RateByKeyWithKeysSaysNothingMore",
                    with(kComplete, {{"KESTROVA_RATE_LIMIT_BY", "key"},
                                     {"OPENAI_TTS_API_KEY", "caller-key-1"}}),
                    {"已配置 1 个有效的API密钥", "配置初始化成功", "Starting Kestrova Server"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The configuration is complete here and a caller key is set, so the backend lines carry real
// values and both secrets have had their chance to leak into the log.
TEST(StartupBanner, ShowsPortAndBackendSettingsButNeverTheKey) {
  auto env = base_environment();
  env["BYTEDANCE_TTS_API_KEY"] = "very-secret-vendor-key";
  env["BYTEDANCE_TTS_RESOURCE_ID"] = "res-1";
  env["BYTEDANCE_TTS_SPEAKER"] = "spk-1";
  env["OPENAI_TTS_API_KEY"] = "caller-secret";
  TtsServer server(env, ServerBuild::Default);
  const std::string port = std::to_string(server.port());
  const auto lines = messages(server.log());
  const std::vector<std::string> banner = {
      "Starting Kestrova Server",
      "Listening on port: " + port,
      "OpenAI TTS endpoint: http://localhost:" + port + "/v1/audio/speech",
      "Health check: http://localhost:" + port + "/health",
      "Using ByteDance v3 API: https://openspeech.bytedance.com/api/v3/tts/unidirectional",
      "Resource ID: res-1",
      "Speaker: spk-1"};
  // A good configuration writes two lines first, the key count and the success line, so the banner
  // begins at index 2 and at least 2 + 7 = 9 lines are needed.
  ASSERT_GE(lines.size(), 2 + banner.size()) << server.log();
  for (std::size_t i = 0; i < banner.size(); ++i) EXPECT_EQ(lines[2 + i], banner[i]);
  // The whole log is searched, not just the banner, so a key printed by a configuration line would
  // fail the test too.
  EXPECT_EQ(server.log().find("very-secret-vendor-key"), std::string::npos);
  EXPECT_EQ(server.log().find("caller-secret"), std::string::npos);
}

// KESTROVA_SIM_PORT moves the simulator builds to another loopback port of the simulator; the
// production build keeps the vendor endpoint it was built with, whatever the environment.
TEST(StartupBanner, OnlySimulatorBuildsTakeTheSimulatorPortFromTheEnvironment) {
  // The endpoint a simulator build falls back to when the variable is empty or refused.
  const std::string fixed = "https://127.0.0.1:" + std::to_string(KESTROVA_SIM_FIXED_PORT) +
                            "/api/v3/tts/unidirectional";
  struct Case {
    ServerBuild build;
    std::string port;
    std::string url;
    bool refused;  // logs that the value is not a port
  };
  // The values sit on the edges of the port range: 65535 is taken, while 0 and 65536 are refused.
  // "123x" is refused as a whole rather than read as 123. An empty value counts as not set, so the
  // fallback is used without a complaint, and the default build ignores even a valid port
  // silently.
  const Case cases[] = {
      {ServerBuild::Default, "12345",
       "https://openspeech.bytedance.com/api/v3/tts/unidirectional", false},
      {ServerBuild::Simulator, "12345", "https://127.0.0.1:12345/api/v3/tts/unidirectional", false},
      {ServerBuild::ShortLimits, "65535", "https://127.0.0.1:65535/api/v3/tts/unidirectional",
       false},
      {ServerBuild::Simulator, "65536", fixed, true},
      {ServerBuild::Simulator, "0", fixed, true},
      {ServerBuild::Simulator, "123x", fixed, true},
      {ServerBuild::Simulator, "", fixed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("KESTROVA_SIM_PORT=" + c.port);
    auto env = simulator_environment();
    env["KESTROVA_SIM_PORT"] = c.port;
    TtsServer server(env, c.build);
    const auto lines = messages(server.log());
    // The line is looked for anywhere in the log, since a refused value adds a line of its own and
    // would shift fixed indexes.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Using ByteDance v3 API: " + c.url),
              lines.end())
        << server.log();
    // Comparing the two booleans checks both directions: the complaint has to be there for a
    // refused value and absent for the others.
    EXPECT_EQ(server.log().find("KESTROVA_SIM_PORT is not a port") != std::string::npos,
              c.refused)
        << server.log();
  }
}

// messages() relies on this shape to cut the prefix off, so a change of the log format has to be
// made in both places.
TEST(StartupBanner, LineFormatHasPrefixDateTimeAndSourcePosition) {
  TtsServer server(base_environment(), ServerBuild::Default);
  const std::string log = server.log();
  const std::string first = log.substr(0, log.find('\n'));
  // [TTS-Server] 2026/12/30 04:21:12 config.cpp:NN: message
  EXPECT_TRUE(std::regex_search(
      first,
      std::regex(R"(^\[TTS-Server\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cpp:\d+: )")))
      << first;
}

TEST(StartupBanner, BackendValuesAreEmptyAfterAFailedConfiguration) {
  TtsServer server(base_environment(), ServerBuild::Default);
  const auto lines = messages(server.log());
  // Three lines come from the failed configuration: no caller keys, the missing variables, and
  // that the service keeps running. The banner then takes indexes 3 to 9, which puts the three
  // backend lines at 7, 8 and 9.
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[7], "Using ByteDance v3 API: ");
  EXPECT_EQ(lines[8], "Resource ID: ");
  EXPECT_EQ(lines[9], "Speaker: ");
}

TEST(Listener, EmptyPortMeansDefaultPort8080) {
  try {
    // A connection that succeeds means another program already listens on 8080, so the test is
    // skipped. An exception is the wanted outcome here: the port is free.
    RawConnection probe(8080);
    GTEST_SKIP() << "port 8080 is taken on this machine";
  } catch (const std::exception&) {
  }
  auto env = base_environment();
  env["PORT"] = "";
  Process server({KESTROVA_TTS_SERVER_BIN}, env);
  ASSERT_TRUE(server.wait_stderr_contains("Speaker: ", 10s));
  EXPECT_NE(server.stderr_text().find("Listening on port: 8080"), std::string::npos);
  // The banner is written before the listener is known to accept, so /health is tried up to 200
  // times with a pause of 10ms after a failed connection, about 2s of pauses in all. The expected
  // status is 503 because the backend settings are missing.
  bool answered = false;
  for (int i = 0; i < 200 && !answered; ++i) {
    try {
      answered = http_request(8080, "GET", "/health").status == 503;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(answered);
}

// A start whose listener cannot open: either another server holds the port, or the value of PORT
// is unusable.
struct ListenerFailure {
  const char* name;
  bool occupy;
  const char* port;  // used when not occupying
};

class ListenerFails : public ::testing::TestWithParam<ListenerFailure> {};

TEST_P(ListenerFails, AfterTheBannerWithStatus1) {
  const auto& c = GetParam();
  // Declared before the process under test and so destroyed after it: the port has to stay taken
  // until that process has tried to bind it.
  std::unique_ptr<TtsServer> holder;
  auto env = base_environment();
  if (c.occupy) {
    holder = std::make_unique<TtsServer>(base_environment(), ServerBuild::Default);
    env["PORT"] = std::to_string(holder->port());
  } else {
    env["PORT"] = c.port;
  }
  Process server({KESTROVA_TTS_SERVER_BIN}, env);
  const auto status = server.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const auto lines = messages(server.stderr_text());
  // Three configuration lines and seven banner lines fill indexes 0 to 9, so the failure is the
  // eleventh line, at index 10.
  ASSERT_GE(lines.size(), 11u) << server.stderr_text();
  // rfind with position 0 can match only at the start, which makes it a test for a prefix. The
  // reason after the prefix differs between the cases and is not compared.
  EXPECT_EQ(lines[9].rfind("Speaker: ", 0), 0u);
  EXPECT_EQ(lines[10].rfind("Server failed to start: ", 0), 0u) << lines[10];
  // A listener that never opened ends the process directly, without the messages of an orderly
  // stop.
  EXPECT_EQ(server.stderr_text().find("Shutting down"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerFails,
                         ::testing::Values(ListenerFailure{"PortInUse", true, ""},
                                           ListenerFailure{"PortNotANumber", false, "abc"},
                                           ListenerFailure{"PortOutOfRange", false, "70000"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Whether this machine has ::1 (a container may have IPv6 switched off).
bool has_ipv6_loopback() {
  // Creating an IPv6 socket can succeed where ::1 is not configured, so an address is bound as
  // well.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // The port is still 0 from the zeroed structure, so the kernel picks a free one and a port in
  // use cannot be mistaken for a missing ::1.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The status of GET /health through `host`, or 0 when the connection is refused.
int health_through(int port, const std::string& host) {
  // A failed send and a reply that does not come within 10s give 0 as well, so any other value
  // means that a server answered.
  try {
    RawConnection c(port, host);
    if (!c.send("GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) return 0;
    const auto reply = c.read_reply(10s);
    return reply ? reply->status : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// One listen address, the loopback addresses on which it has to accept, and the host the banner's
// URLs show for it. An IPv6 host is put in brackets, and the two wildcard addresses are shown as
// localhost.
struct ListenCase {
  const char* name;
  const char* address;
  bool on_ipv4;  // accepts on 127.0.0.1
  bool on_ipv6;  // accepts on ::1
  const char* url_host;
};

class ListenAddress : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenAddress, AcceptsOnlyWhereItWasToldAndNamesItInTheBanner) {
  const auto& c = GetParam();
  const bool ipv6 = has_ipv6_loopback();
  // A colon marks an IPv6 address. Without ::1 those cases cannot run, but the IPv4 cases still
  // do.
  if (!ipv6 && std::string(c.address).find(':') != std::string::npos) {
    GTEST_SKIP() << "no ::1 on this machine";
  }
  auto env = base_environment();
  env["KESTROVA_LISTEN_ADDRESS"] = c.address;
  TtsServer server(env, ServerBuild::Default);
  const std::string port = std::to_string(server.port());
  const auto lines = messages(server.log());
  // With a listen address set, the banner has one more line. After three configuration lines and
  // the title at index 3 come the port at 4, the address at 5 and the speech endpoint at 6.
  ASSERT_GE(lines.size(), 7u) << server.log();
  EXPECT_EQ(lines[4], "Listening on port: " + port);
  EXPECT_EQ(lines[5], std::string("Listening on address: ") + c.address);
  EXPECT_EQ(lines[6],
            std::string("OpenAI TTS endpoint: http://") + c.url_host + ":" + port +
                "/v1/audio/speech");
  // 503: served (the backend settings are missing); 0: refused.
  EXPECT_EQ(health_through(server.port(), "127.0.0.1"), c.on_ipv4 ? 503 : 0);
  // Where the machine has no ::1, a failed connection would say nothing about the server, so this
  // half is left out.
  if (ipv6) {
    EXPECT_EQ(health_through(server.port(), "::1"), c.on_ipv6 ? 503 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenAddress,
    ::testing::Values(ListenCase{"IPv4Loopback", "127.0.0.1", true, false, "127.0.0.1"},
                      ListenCase{"IPv6Loopback", "::1", false, true, "[::1]"},
                      ListenCase{"EveryAddressDualStack", "::", true, true, "localhost"},
                      ListenCase{"EveryIPv4Address", "0.0.0.0", true, false, "localhost"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A listen address the server cannot use. The failure line puts a valid IPv6 address in brackets,
// while text that is no address is repeated as it was given, so host and address differ in one
// case only.
struct ListenAddressFailure {
  const char* name;
  const char* address;
  const char* host;    // as the failure names it
  const char* reason;  // the end of the failure line
};

class ListenAddressFails : public ::testing::TestWithParam<ListenAddressFailure> {};

TEST_P(ListenAddressFails, WithTheListenerLineAndStatus1) {
  const auto& c = GetParam();
  auto env = base_environment();
  // The port is chosen here because the failure line is compared whole, port included.
  const std::string port = std::to_string(free_port());
  env["PORT"] = port;
  env["KESTROVA_LISTEN_ADDRESS"] = c.address;
  Process server({KESTROVA_TTS_SERVER_BIN}, env);
  const auto status = server.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const auto lines = messages(server.stderr_text());
  // The line for the listen address moves the rest of the banner down by one: the speaker is at
  // index 10 and the failure at 11, one further than in ListenerFails.
  ASSERT_GE(lines.size(), 12u) << server.stderr_text();
  EXPECT_EQ(lines[10].rfind("Speaker: ", 0), 0u);
  // For 2001:db8::1 the line ends in "listen tcp [2001:db8::1]:<port>: bind: Cannot assign
  // requested address". Text that is no address ends in "not an IP address", without "bind: ".
  EXPECT_EQ(lines[11], std::string("Server failed to start: listen tcp ") + c.host + ":" + port +
                           ": " + c.reason);
  EXPECT_EQ(server.stderr_text().find("Shutting down"), std::string::npos);
}

// 192.0.2.1 is a documentation address, never one of this machine's: the bind fails, and
// nothing is sent anywhere.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenAddressFails,
    ::testing::Values(
        ListenAddressFailure{"NotAnAddress", "localhost", "localhost", "not an IP address"},
        ListenAddressFailure{"Bracketed", "[::1]", "[::1]", "not an IP address"},
        ListenAddressFailure{"NotOfThisMachine", "192.0.2.1", "192.0.2.1",
                             "bind: Cannot assign requested address"},
        ListenAddressFailure{"IPv6NotOfThisMachine", "2001:db8::1", "[2001:db8::1]",
                             "bind: Cannot assign requested address"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kestrova::testing
