// The reply header list keeps every field's name and value in one shared text; these checks
// run it against a plain list of pairs through long random runs of set/add/remove, so that a
// wrong offset after a removal or a compaction shows as a wrong field.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "server/header_text.h"
#include "server/http_types.h"

namespace {

using kestrova::server::equal_ignoring_case;
using kestrova::server::Headers;
using Model = std::vector<std::pair<std::string, std::string>>;

void expect_same(const Headers& headers, const Model& model, int step) {
  ASSERT_EQ(headers.size(), model.size()) << "step " << step;
  for (std::size_t i = 0; i < model.size(); ++i) {
    EXPECT_EQ(headers[i].name, model[i].first) << "step " << step << " field " << i;
    EXPECT_EQ(headers[i].value, model[i].second) << "step " << step << " field " << i;
  }
}

TEST(Headers, MatchesAPlainListThroughRandomChanges) {
  // Names differ in case only, so the lookups must ignore it; values are long enough that the
  // text of removed fields soon passes the compaction threshold.
  const std::vector<std::string> names = {"Content-Type", "content-type", "X-Request-Id",
                                          "Access-Control-Allow-Origin", "Date", "DATE"};
  std::mt19937 random(12345);
  for (int run = 0; run < 20; ++run) {
    Headers headers;
    Model model;
    for (int step = 0; step < 400; ++step) {
      const std::string& name = names[random() % names.size()];
      const std::string value(random() % 90, static_cast<char>('a' + random() % 26));
      const auto matches = [&](const auto& field) { return equal_ignoring_case(field.first, name); };
      switch (random() % 3) {
        case 0:
          headers.add(name, value);
          model.emplace_back(name, value);
          break;
        case 1:
          headers.set(name, value);
          std::erase_if(model, matches);
          model.emplace_back(name, value);
          break;
        default:
          headers.remove(name);
          std::erase_if(model, matches);
          break;
      }
      expect_same(headers, model, step);
      const auto first = std::find_if(model.begin(), model.end(), matches);
      EXPECT_EQ(headers.has(name), first != model.end());
      EXPECT_EQ(headers.get(name), first != model.end() ? first->second : "");
      if (testing::Test::HasFailure()) return;
    }
    // A copy stands on its own.
    const Headers copy = headers;
    headers.remove("date");
    expect_same(copy, model, -1);
  }
}

TEST(Headers, ReplacingOneFieldManyTimesKeepsTheOthersInOrder) {
  Headers headers;
  headers.add("Kept", "first");
  const std::string value(100, 'v');
  for (int i = 0; i < 100000; ++i) headers.set("Replaced", value);
  headers.add("Kept", "last");
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].value, "first");
  EXPECT_EQ(headers[1].value, value);
  EXPECT_EQ(headers[2].value, "last");
}

// A value's line breaks become spaces, so that no value can start a header of its own.
TEST(HeaderLine, LineBreaksInAValueBecomeSpaces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "X-Id: plain\r\n"},
      {"", "X-Id: \r\n"},
      {"a\r\nSet-Cookie: x=1", "X-Id: a  Set-Cookie: x=1\r\n"},
      {"\n\r\n", "X-Id:    \r\n"},
      {std::string(100, 'v') + "\r", "X-Id: " + std::string(100, 'v') + " \r\n"},
  };
  for (const auto& [value, line] : cases) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    kestrova::server::append_header_line(out, "X-Id", value);
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n" + line);
  }
}

}  // namespace
