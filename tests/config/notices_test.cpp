// The start-up lines as the reading leaves them: which notices, of which kind, in which order,
// for a few environments; and their logging, one line each in that order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logger.h"
#include "tests/config/environments.h"

namespace kestrova::config {
namespace {

const Notice kNoKeys{NoticeKind::warning,
                     "警告: OPENAI_TTS_API_KEY 环境变量未设置，将允许所有请求"};
const Notice kSuccess{NoticeKind::note, "配置初始化成功"};
const Notice kKeepsRunning{NoticeKind::failure,
                           "服务将继续运行，但TTS功能不可用，请检查环境变量配置"};
const Notice kRateByKeyWithoutKeys{
    NoticeKind::warning,
    "警告: KESTROVA_RATE_LIMIT_BY=key without OPENAI_TTS_API_KEY: the rate windows stay per "
    "client address"};

Notice failed(const std::string& error) {
  return {NoticeKind::failure, "警告: 配置初始化失败: " + error};
}

struct NoticeCase {
  const char* name;
  Variables variables;
  std::vector<Notice> fromURL;  // what finding the vendor's address had to say
  std::vector<Notice> expected;
};

TEST(Notices, ComeInTheOrderOfReadingWithTheirTexts) {
  const Notice simPort{NoticeKind::warning,
                       "KESTROVA_SIM_PORT is not a port: x; the built-in simulator address stays"};
  const std::vector<NoticeCase> cases = {
      {"nothing set",
       {},
       {},
       {kNoKeys,
        failed("缺少必需的环境变量: [BYTEDANCE_TTS_API_KEY BYTEDANCE_TTS_RESOURCE_ID "
               "BYTEDANCE_TTS_SPEAKER]"),
        kKeepsRunning}},
      {"two keys and a timeout that is no duration",
       withVendor({{"OPENAI_TTS_API_KEY", "a,b"}, {"BYTEDANCE_TTS_TIMEOUT", "abc"}}),
       {},
       {{NoticeKind::note, "已配置 2 个有效的API密钥"},
        {NoticeKind::warning, "无效的超时设置 'abc'，使用默认值: 30s"},
        kSuccess}},
      // The timeout comes after the three that are missing, so it is not read.
      {"a missing speaker hides a bad timeout",
       {{"BYTEDANCE_TTS_API_KEY", "k"},
        {"BYTEDANCE_TTS_RESOURCE_ID", "r"},
        {"BYTEDANCE_TTS_TIMEOUT", "abc"}},
       {},
       {kNoKeys, failed("缺少必需的环境变量: [BYTEDANCE_TTS_SPEAKER]"), kKeepsRunning}},
      {"the address's notice comes after the keys and before the timeout",
       withVendor({{"BYTEDANCE_TTS_TIMEOUT", "abc"}}),
       {simPort},
       {kNoKeys,
        simPort,
        {NoticeKind::warning, "无效的超时设置 'abc'，使用默认值: 30s"},
        kSuccess}},
      {"the address's notice also when the vendor settings are missing",
       {},
       {simPort},
       {kNoKeys, simPort,
        failed("缺少必需的环境变量: [BYTEDANCE_TTS_API_KEY BYTEDANCE_TTS_RESOURCE_ID "
               "BYTEDANCE_TTS_SPEAKER]"),
        kKeepsRunning}},
      {"per-key windows without keys",
       withVendor({{"KESTROVA_RATE_LIMIT_BY", "key"}}),
       {},
       {kNoKeys, kSuccess, kRateByKeyWithoutKeys}},
      {"per-key windows with keys",
       withVendor({{"KESTROVA_RATE_LIMIT_BY", "key"}, {"OPENAI_TTS_API_KEY", "k1"}}),
       {},
       {{NoticeKind::note, "已配置 1 个有效的API密钥"}, kSuccess}},
      // The fleet group was taken before the voices failed, so its per-key windows stand.
      {"per-key windows without keys and a later error",
       withVendor({{"KESTROVA_RATE_LIMIT_BY", "key"}, {"KESTROVA_VOICES", "a=b,a=c"}}),
       {},
       {kNoKeys,
        failed("KESTROVA_VOICES must be name=speaker pairs separated by commas; entry 2: name "
               "\"a\" given twice"),
        kKeepsRunning, kRateByKeyWithoutKeys}},
      // A fleet group that failed is not taken: there are no per-key windows to warn about.
      {"per-key windows in a fleet group that failed",
       withVendor({{"KESTROVA_RATE_LIMIT_BY", "key"}, {"KESTROVA_RATE_LIMIT", "0"}}),
       {},
       {kNoKeys, failed("KESTROVA_RATE_LIMIT must be an integer from 1 to 1000000"),
        kKeepsRunning}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readVariables(c.variables, {kTestVendorURL, c.fromURL}).notices, c.expected);
  }
}

TEST(Notices, AreLoggedOneLineEachInTheirOrder) {
  const std::vector<Notice> notices = {
      kNoKeys, failed("x"), kKeepsRunning, {NoticeKind::note, "100% %s %d"}};
  std::vector<std::string> lines;
  logger::set_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  logNotices(notices);
  logger::set_sink({});
  ASSERT_EQ(lines.size(), notices.size());
  for (std::size_t i = 0; i < notices.size(); ++i) {
    // "[TTS-Server] date time file.cpp:NN: text\n": the text whole, format verbs and all.
    const auto source = lines[i].find(".cpp:");
    ASSERT_NE(source, std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].substr(lines[i].find(": ", source) + 2), notices[i].text + "\n");
  }
}

}  // namespace
}  // namespace kestrova::config
