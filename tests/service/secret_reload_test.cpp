// Secrets from files on the real binary with the simulator: the keys come from their files, a
// rotation by SIGHUP or by a swapped Kubernetes-style link takes effect without a restart and
// without a mix, and a file of no use never opens the door.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Random-looking, so that no other text of a run holds them by chance.
constexpr char kOldCaller[] = "ck-old-7Hq2Lm9Zt4Rw8Xc3Vb6N";
constexpr char kNewCaller[] = "ck-new-1Pd5Kf8Sg2Jh6Ql9Mz3W";
constexpr char kStableCaller[] = "ck-stable-4Tn7Yb2Vc5Xr8Ew1Q";
// The simulator does not accept this vendor key, so a synthesis sent with it ends in 500. That is
// how the tests see that the new key is in use.
constexpr char kNewVendor[] = "vk-new-9Ua3Ie6Oy2Tr5Wq8Zp1X";

// An empty key still sends the header, as "Bearer " with nothing after it. Key and input are
// inserted as they are, so neither may hold characters that need escaping.
std::string keyedRequest(const std::string& key, const std::string& input) {
  const std::string body = "{\"input\":\"" + input + "\"}";
  return "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + key +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Gives 0 when sending fails or no reply comes within 20s, which cannot be confused with an HTTP
// status such as 401.
int speakAs(int port, const std::string& key, const std::string& input = "Hello") {
  RawConnection c(port);
  if (!c.send(keyedRequest(key, input))) return 0;
  auto reply = c.read_reply(20s);
  return reply ? reply->status : 0;
}

// Replaces `path` whole, as an operator should: the new text beside it, then a rename.
void replaceFile(const fs::path& path, const std::string& text) {
  // The new file lies in the same directory, so the rename stays within one file system and
  // replaces the old file in one step. A reader finds the old text or the new, not a part of
  // either.
  const fs::path next = path.string() + ".next";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the rename.
  std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
  fs::rename(next, path);
}

template <class Check>
bool eventually(Check check, std::chrono::milliseconds within) {
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline counts a condition that came true during the final sleep. A
  // check that is itself slow can make the whole wait longer than within.
  return check();
}

// Gives each test its own directory with a vendor key file and a caller key file, and an
// environment that points the server at them.
class SecretFilesServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("kestrova-secret-reload-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    vendorFile_ = dir_ / "vendor-key";
    callerFile_ = dir_ / "caller-keys";
    replaceFile(vendorFile_, "test-api-key\n");
    // The line starting with # is a comment and not a key, so this file holds two keys.
    replaceFile(callerFile_, std::string("# callers\n") + kOldCaller + "\n" + kStableCaller + "\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Process::Environment environment() const {
    Process::Environment env = simulator_environment();
    // The plain variable is removed so that the file is the only source of the vendor key.
    env.erase("BYTEDANCE_TTS_API_KEY");
    // The paths are read when this is called, so a test that moves callerFile_ has to do so
    // before.
    env["BYTEDANCE_TTS_API_KEY_FILE"] = vendorFile_.string();
    env["OPENAI_TTS_API_KEY_FILE"] = callerFile_.string();
    // The tests send many requests from one address; a low limit would refuse some of them and
    // hide the status under test.
    env["KESTROVA_RATE_LIMIT"] = "100000";
    return env;
  }

  static void expectNoKeyIn(const std::string& text) {
    for (const char* key : {kOldCaller, kNewCaller, kStableCaller, kNewVendor, "test-api-key"}) {
      EXPECT_EQ(text.find(key), std::string::npos) << key << " in:\n" << text;
    }
  }

  fs::path dir_;
  fs::path vendorFile_;
  fs::path callerFile_;
};

TEST_F(SecretFilesServer, KeysComeFromTheFilesAndARotationBySighupTakesEffectInWhole) {
  auto sim = start_sim_for_server();
  Process::Environment env = environment();
  env["KESTROVA_METRICS"] = "1";
  TtsServer server(env);
  // Compared again after the rotation, to show that the keys changed without a restart.
  const pid_t pid = server.process().pid();
  EXPECT_TRUE(server.wait_log("已配置 2 个有效的API密钥\n"));
  EXPECT_EQ(speakAs(server.port(), kOldCaller), 200);
  EXPECT_EQ(speakAs(server.port(), kNewCaller), 401);
  ASSERT_FALSE(sim->requests().empty());
  EXPECT_EQ(sim->requests().back().header("X-Api-Key").value_or(""), "test-api-key");

  // A synthesis that runs across the rotation keeps the vendor key it started with.
  RawConnection held(server.port());
  ASSERT_TRUE(held.send(keyedRequest(kOldCaller, "[sim:hold] across the rotation")));
  // The request has to reach the simulator before the files change, or it could start with the new
  // vendor key.
  ASSERT_TRUE(eventually([&] { return sim->held() == 1; }, 5s));
  // Keys may be separated by commas as well as by line breaks. Both files are replaced before the
  // signal, so the reload can report the two changes together.
  replaceFile(callerFile_, std::string(kNewCaller) + "," + kStableCaller + "\n");
  replaceFile(vendorFile_, std::string(kNewVendor) + "\n");
  server.process().signal(SIGHUP);
  // The test is for anything but 401: the new vendor key is in force too and the simulator refuses
  // it, so an accepted caller gets 500 here and not 200.
  EXPECT_TRUE(eventually([&] { return speakAs(server.port(), kNewCaller, "probe") != 401; }, 1s))
      << "the new caller key is accepted within a second";
  // The old key is refused as soon as the new one is accepted, so the set was replaced and not
  // added to.
  EXPECT_EQ(speakAs(server.port(), kOldCaller), 401);
  sim->release_held();
  auto reply = held.read_reply(20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // The next vendor request carries the new key (which this simulator does not know).
  const std::size_t before = sim->requests().size();
  // The 500 comes from the vendor's side. A refused caller would have got 401 and sent nothing to
  // the simulator, which the next line rules out.
  EXPECT_EQ(speakAs(server.port(), kStableCaller, "after the rotation"), 500);
  ASSERT_GT(sim->requests().size(), before);
  EXPECT_EQ(sim->requests().back().header("X-Api-Key").value_or(""), kNewVendor);
  EXPECT_TRUE(server.wait_log(
      "Secrets reloaded (SIGHUP): 2 caller keys, changed: [BYTEDANCE_TTS_API_KEY_FILE "
      "OPENAI_TTS_API_KEY_FILE]\n"));
  EXPECT_EQ(server.process().pid(), pid);
  // Waiting 0ms only asks whether the process has ended; no value means that it still runs.
  EXPECT_FALSE(server.process().wait_exit(0ms).has_value()) << "SIGHUP must not end the process";

  // A reload to an empty or a missing file keeps the keys in force, and says so once.
  replaceFile(callerFile_, "# being rotated\n");
  server.process().signal(SIGHUP);
  server.process().signal(SIGHUP);
  EXPECT_TRUE(server.wait_log("holds no key\n"));
  // Again 500 and not 401 is the proof: the caller key still passes although its file now holds
  // nothing but a comment.
  EXPECT_EQ(speakAs(server.port(), kNewCaller, "[sim:status code=500] kept"), 500);
  fs::remove(callerFile_);
  server.process().signal(SIGHUP);
  EXPECT_TRUE(server.wait_log("No such file or directory\n"));
  EXPECT_EQ(speakAs(server.port(), kNewCaller, "[sim:status code=500] still kept"), 500);
  // Three signals give two log lines, one for the empty file and one for the missing file, because
  // a failure that repeats is not logged again. The metric below counts every failed reload.
  EXPECT_EQ(server.log_count("secret reload (SIGHUP) failed"), 2u) << server.log();
  const std::string metrics = http_request(server.port(), "GET", "/metrics").body;
  EXPECT_NE(metrics.find("kestrova_secret_reloads_total{result=\"ok\"} 1\n"), std::string::npos)
      << metrics;
  // Two SIGHUPs sent together may arrive as one: two or three failed reloads.
  const std::string failedSeries = "kestrova_secret_reloads_total{result=\"failed\"} ";
  const auto failedAt = metrics.find(failedSeries);
  ASSERT_NE(failedAt, std::string::npos) << metrics;
  EXPECT_GE(std::stoi(metrics.substr(failedAt + failedSeries.size())), 2) << metrics;
  EXPECT_EQ(metrics.find("kestrova_secret_reload_last_success_timestamp_seconds 0\n"),
            std::string::npos);

  // Linux shows here the environment the process was started with, its entries separated by NUL
  // bytes, so the file is read byte by byte into one string.
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string environment((std::istreambuf_iterator<char>(environ)),
                                std::istreambuf_iterator<char>());
  // Finding this name proves that the environment was really read; searching an empty string for
  // keys would pass for nothing.
  EXPECT_NE(environment.find("OPENAI_TTS_API_KEY_FILE="), std::string::npos);
  expectNoKeyIn(environment);
  expectNoKeyIn(server.log());
}

// A Kubernetes Secret volume swaps a `..data` link to a new directory and sends no signal.
TEST_F(SecretFilesServer, ASwappedSecretVolumeIsInForceWithoutASignal) {
  // The server is given a path that stays the same: caller-keys points to ..data/caller-keys, and
  // ..data points to the directory of the day. Changing that one link changes the content of every
  // file below it.
  const fs::path volume = dir_ / "volume";
  fs::create_directories(volume / "..2027_01_02_old");
  std::ofstream(volume / "..2027_01_02_old" / "caller-keys") << kOldCaller << "\n";
  fs::create_directory_symlink("..2027_01_02_old", volume / "..data");
  fs::create_symlink("..data/caller-keys", volume / "caller-keys");
  // Set before environment() is called, so that the server gets the path through the links.
  callerFile_ = volume / "caller-keys";
  auto sim = start_sim_for_server();
  TtsServer server(environment());
  EXPECT_EQ(speakAs(server.port(), kOldCaller), 200);

  fs::create_directories(volume / "..2027_01_02_new");
  std::ofstream(volume / "..2027_01_02_new" / "caller-keys") << kNewCaller << "\n";
  // The new link is made under another name and renamed over ..data, so there is no moment at
  // which the path leads nowhere.
  fs::create_directory_symlink("..2027_01_02_new", volume / "..data_tmp");
  fs::rename(volume / "..data_tmp", volume / "..data");
  fs::remove_all(volume / "..2027_01_02_old");
  // No signal is sent, so the server has to notice the change by itself; the limit of 12s leaves
  // time for that.
  EXPECT_TRUE(eventually([&] { return speakAs(server.port(), kNewCaller) == 200; }, 12s));
  EXPECT_EQ(speakAs(server.port(), kOldCaller), 401);
  // The reason in brackets tells this reload from one caused by SIGHUP.
  EXPECT_TRUE(server.wait_log("Secrets reloaded (a secret file changed): 1 caller keys"));
}

TEST_F(SecretFilesServer, AFileOfNoUseAtStartIsAConfigurationErrorAndNeverAnOpenDoor) {
  fs::create_directory(dir_ / "directory");
  const fs::path fifo = dir_ / "fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
  // server has to refuse it without hanging at start.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path empty = dir_ / "empty";
  std::ofstream(empty) << "\n#\n";
  // Each case changes one variable of environment(). "both" sets the plain variable beside the
  // file variable that is already there; the others point the file variable at something unusable.
  const struct {
    const char* name;
    std::string variable;
    std::string value;
    std::string error;
  } cases[] = {
      {"both", "OPENAI_TTS_API_KEY", kOldCaller, "are both set: set only one of them"},
      {"empty", "OPENAI_TTS_API_KEY_FILE", empty.string(), " holds no key"},
      {"missing", "OPENAI_TTS_API_KEY_FILE", (dir_ / "missing").string(),
       ": No such file or directory"},
      {"directory", "OPENAI_TTS_API_KEY_FILE", (dir_ / "directory").string(),
       ": not a regular file"},
      {"fifo", "OPENAI_TTS_API_KEY_FILE", fifo.string(), ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process::Environment env = environment();
    env[c.variable] = c.value;
    TtsServer server(env, ServerBuild::Default);
    // The added newline ties the reason to the end of the log line.
    EXPECT_TRUE(server.wait_log(c.error + "\n")) << server.log();
    // This is the part of the start-up warning that says all requests will be allowed. It belongs
    // to a start without keys, and a key file that cannot be used must not be treated as one.
    EXPECT_EQ(server.log_count("将允许所有请求"), 0u);
    // The fixture's caller file does hold this key, so a server that fell back to it in any case
    // would answer something other than 401.
    EXPECT_EQ(speakAs(server.port(), kOldCaller), 401) << "no caller is accepted";
    EXPECT_EQ(speakAs(server.port(), ""), 401);
    EXPECT_EQ(http_request(server.port(), "GET", "/health").status, 503);
  }
}

// Replies race reloads: a key in every set is always accepted, one in none never, and the key
// that comes and goes is accepted or refused but never breaks a request.
TEST_F(SecretFilesServer, RequestsRacingReloadsSeeOneKeySetOrTheOther) {
  auto sim = start_sim_for_server();
  TtsServer server(environment());
  std::atomic<bool> done{false};
  std::atomic<int> stableRefused{0}, strangerAccepted{0}, broken{0}, sent{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      // Each client sends its 125 requests over one connection, so a connection dropped by a
      // reload shows up as broken.
      RawConnection c(server.port());
      for (int n = 0; n < 125 && !done; ++n) {
        // The keys take turns: n = 0 uses the stable key, n = 1 the key that comes and goes, n = 2
        // one that is in no set, and n = 3 the stable key again.
        const std::string key = n % 3 == 0   ? kStableCaller
                                : n % 3 == 1 ? kOldCaller
                                             : "ck-stranger-" + std::to_string(i);
        if (!c.send(keyedRequest(key, "race " + std::to_string(n)))) {
          ++broken;
          return;
        }
        auto reply = c.read_reply(20s);
        // During a reload both 200 and 401 are possible, but no other status, and a reply has to
        // come.
        if (!reply || (reply->status != 200 && reply->status != 401)) {
          ++broken;
          return;
        }
        ++sent;
        // Replies for n % 3 == 1 are not judged here, since either answer is right for a key that
        // comes and goes.
        if (n % 3 == 0 && reply->status != 200) ++stableRefused;
        if (n % 3 == 2 && reply->status == 200) ++strangerAccepted;
      }
    });
  }
  for (int reload = 0; reload < 50; ++reload) {
    // Even rounds leave the stable key alone in the file; odd rounds add the old caller key again.
    replaceFile(callerFile_, reload % 2 == 0 ? std::string(kStableCaller) + "\n"
                                             : std::string(kStableCaller) + "," + kOldCaller);
    server.process().signal(SIGHUP);
    std::this_thread::sleep_for(10ms);
  }
  for (auto& t : clients) t.join();
  done = true;
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(stableRefused.load(), 0);
  EXPECT_EQ(strangerAccepted.load(), 0);
  // 8 clients with 125 requests each make 1000. The exact count shows that no client stopped
  // early, which would have weakened the checks above.
  EXPECT_EQ(sent.load(), 1000);
  EXPECT_FALSE(server.process().wait_exit(0ms).has_value());
}

}  // namespace
}  // namespace kestrova::testing
