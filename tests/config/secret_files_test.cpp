// Secrets from files: what a file holds as keys, which files are of no use, and the reading of
// the whole environment with them, on real files in a scratch directory.
#include "config/secret_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/config/environments.h"

namespace kestrova::config {
namespace {

namespace fs = std::filesystem;

class SecretFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrova-secrets-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  fs::path dir_;
};

TEST(SecretText, CallerKeysArePiecesBetweenCommasAndLinesWithoutCommentsOrBlanks) {
  const struct {
    const char* text;
    std::vector<std::string> keys;
  } cases[] = {
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one,two\nthree\r\n", {"one", "two", "three"}},
      {"  # rotated on Monday\n\n  one , two ,\n#three\n\t four\t\n", {"one", "two", "four"}},
      {",,\n  \n#only a comment\n", {}},
      {"", {}},
      {"a key with spaces inside\n", {"a key with spaces inside"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(callerKeysOf(c.text), c.keys);
  }
  EXPECT_EQ(vendorKeyOf("  vendor-key\n"), "vendor-key");
  EXPECT_EQ(vendorKeyOf("\n\t \n"), "");
}

TEST_F(SecretFiles, OnlyARegularFileWithinTheBoundIsRead) {
  EXPECT_EQ(readSecretFile(write("key", "abc\n")).value(), "abc\n");
  const std::string link = (dir_ / "link").string();
  fs::create_symlink(dir_ / "key", link);
  EXPECT_EQ(readSecretFile(link).value(), "abc\n");

  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes to it: a read that waited would hang the test.
  EXPECT_EQ(readSecretFile(fifo).error().message, "not a regular file");
  fs::create_directory(dir_ / "directory");
  EXPECT_EQ(readSecretFile((dir_ / "directory").string()).error().message, "not a regular file");
  EXPECT_EQ(readSecretFile((dir_ / "missing").string()).error().message,
            "No such file or directory");
  EXPECT_FALSE(readSecretFile(write("big", std::string(kMaxSecretFileBytes + 1, 'k'))).ok());
  EXPECT_TRUE(readSecretFile(write("fits", std::string(kMaxSecretFileBytes, 'k'))).ok());
}

TEST_F(SecretFiles, TheReadingTakesTheFilesKeysAndRefusesFilesOfNoUse) {
  const std::string vendor = write("vendor", "vendor-from-file\n");
  const std::string callers = write("callers", "# callers\ncaller-one\ncaller-two,caller-three\n");
  const Reading good = readVariables(withVendor({{"BYTEDANCE_TTS_API_KEY_FILE", vendor},
                                                 {"OPENAI_TTS_API_KEY_FILE", callers}}));
  // withVendor sets BYTEDANCE_TTS_API_KEY too: both set is refused, tested below; this reading
  // is made without it.
  Variables variables = withVendor({{"BYTEDANCE_TTS_API_KEY_FILE", vendor},
                                    {"OPENAI_TTS_API_KEY_FILE", callers}});
  variables.erase("BYTEDANCE_TTS_API_KEY");
  const Reading reading = readVariables(variables);
  ASSERT_FALSE(reading.settings.configError.has_value()) << reading.settings.configError->message;
  EXPECT_EQ(reading.settings.tts.apiKey, "vendor-from-file");
  EXPECT_EQ(reading.settings.apiKeys,
            (std::vector<std::string>{"caller-one", "caller-two", "caller-three"}));
  EXPECT_TRUE(reading.settings.allRequiredVarsSet);
  EXPECT_TRUE(reading.settings.secretsFromFiles);
  EXPECT_EQ(reading.notices.front().text, "已配置 3 个有效的API密钥");

  ASSERT_TRUE(good.settings.configError.has_value());
  EXPECT_EQ(good.settings.configError->message,
            "BYTEDANCE_TTS_API_KEY and BYTEDANCE_TTS_API_KEY_FILE are both set: set only one of "
            "them");

  fs::create_directory(dir_ / "directory");
  const std::string empty = write("empty", "\n# nothing yet\n");
  const struct {
    const char* name;
    Variables extra;
    std::string error;
  } cases[] = {
      {"caller keys both ways",
       {{"OPENAI_TTS_API_KEY", "env-key"}, {"OPENAI_TTS_API_KEY_FILE", callers}},
       "OPENAI_TTS_API_KEY and OPENAI_TTS_API_KEY_FILE are both set: set only one of them"},
      {"empty caller keys", {{"OPENAI_TTS_API_KEY_FILE", empty}},
       "OPENAI_TTS_API_KEY_FILE: " + empty + " holds no key"},
      {"missing caller keys", {{"OPENAI_TTS_API_KEY_FILE", (dir_ / "missing").string()}},
       "OPENAI_TTS_API_KEY_FILE: cannot read " + (dir_ / "missing").string() +
           ": No such file or directory"},
      {"caller keys a directory", {{"OPENAI_TTS_API_KEY_FILE", (dir_ / "directory").string()}},
       "OPENAI_TTS_API_KEY_FILE: cannot read " + (dir_ / "directory").string() +
           ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading failed = readVariables(withVendor(c.extra));
    ASSERT_TRUE(failed.settings.configError.has_value());
    EXPECT_EQ(failed.settings.configError->message, c.error);
    // Never the open door: a caller keys file of no use accepts nobody.
    EXPECT_TRUE(failed.settings.refuseEveryCaller);
    for (const Notice& notice : failed.notices) {
      EXPECT_EQ(notice.text.find("将允许所有请求"), std::string::npos) << notice.text;
      EXPECT_EQ(notice.text.find("caller-one"), std::string::npos) << notice.text;
    }
  }
  const std::string blank = write("blank", "\n \t\n");
  Variables emptyVendor = withVendor({{"BYTEDANCE_TTS_API_KEY_FILE", blank}});
  emptyVendor.erase("BYTEDANCE_TTS_API_KEY");
  const Reading noVendor = readVariables(emptyVendor);
  ASSERT_TRUE(noVendor.settings.configError.has_value());
  EXPECT_EQ(noVendor.settings.configError->message,
            "BYTEDANCE_TTS_API_KEY_FILE: " + blank + " holds no key");
  EXPECT_FALSE(noVendor.settings.allRequiredVarsSet);
  EXPECT_FALSE(noVendor.settings.refuseEveryCaller);
}

}  // namespace
}  // namespace kestrova::config
