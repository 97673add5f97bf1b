// The rate limiter against its rule on a controlled clock: window edges, address texts (long
// ones kept as digests), a random workload checked call by call against a plain model of the
// rule, and the size of the record while a million addresses come and go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "speech/client_key.h"
#include "speech/rate_limiter.h"

namespace kestrova::speech {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

struct Harness {
  Clock::time_point now{1000h};
  RateLimiter limiter;
  Harness(int limit, Clock::duration window) : limiter(limit, window, [this] { return now; }) {}
};

// The rule as written: a list per address text, trimmed to the window at each request.
class Model {
 public:
  Model(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}
  bool allow(const std::string& key, Clock::time_point now) {
    auto& times = times_[key];
    while (!times.empty() && times.front() <= now - window_) times.pop_front();
    if (times.size() >= limit_) return false;
    times.push_back(now);
    return true;
  }
  std::size_t timesOf(const std::string& key) { return times_[key].size(); }

 private:
  std::size_t limit_;
  Clock::duration window_;
  std::map<std::string, std::deque<Clock::time_point>> times_;
};

TEST(RateWindow, EdgesOfTheWindow) {
  // A client's earlier admissions, then one more request some time after the first.
  struct Case {
    int limit;
    std::vector<Clock::duration> admitted;  // offsets from the first admission
    Clock::duration then;
    bool expected;
  };
  const Case cases[] = {
      {1, {0s}, 60s - 1ns, false},
      {1, {0s}, 60s, true},  // exactly a window old no longer counts
      {2, {0s, 1s}, 60s - 1ns, false},
      {2, {0s, 1s}, 60s, true},
      {2, {0s, 1s}, 61s - 1ns, true},  // one of the two still counts
      {3, {0s, 0s, 0s}, 59s, false},   // equal timestamps are three admissions
      {3, {0s, 0s, 0s}, 60s, true},
      {100, {}, 0s, true},
  };
  for (const auto& c : cases) {
    Harness h(c.limit, 60s);
    const Clock::time_point first = h.now;
    for (const auto offset : c.admitted) {
      h.now = first + offset;
      ASSERT_TRUE(h.limiter.allow("203.0.113.7"));
    }
    h.now = first + c.then;
    EXPECT_EQ(h.limiter.allow("203.0.113.7"), c.expected)
        << "limit " << c.limit << ", " << c.admitted.size() << " admitted, then at "
        << std::chrono::duration<double>(c.then).count() << " s";
  }
}

TEST(RateWindow, EachTextualFormOfAnAddressIsAClientOfItsOwn) {
  // Spellings of two addresses and texts near them; every one must get its own 100.
  const std::vector<std::string> forms = {
      "192.0.2.1",
      "192.000.002.001",
      "192.0.2.01",
      "::ffff:192.0.2.1",
      "::FFFF:192.0.2.1",
      "::ffff:c000:201",
      "2001:db8::1",
      "2001:DB8::1",
      "2001:db8:0::1",
      "2001:db8:0:0:0:0:0:1",
      "2001:0db8::1",
      "[2001:db8::1]",
      "2001:db8::1%eth0",
      "2001:db8::0.0.0.1",
      " 192.0.2.1",
      "192.0.2.1 ",
      std::string("192.0.2.1\0x", 11),
      "",
      "unknown",
      "a-forwarded-value-longer-than-sixteen-bytes",
      "a-forwarded-value-longer-than-sixteen-bytez",
  };
  Harness h(100, 60s);
  for (const auto& form : forms) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(h.limiter.allow(form)) << "'" << form << "' #" << i;
    EXPECT_FALSE(h.limiter.allow(form)) << "'" << form << "'";
    EXPECT_EQ(h.limiter.timestampsOf(form), 100u) << "'" << form << "'";
  }
  EXPECT_EQ(h.limiter.size(), forms.size());
}

TEST(RateWindow, LongTextsShareAWindowExactlyWhenEqual) {
  // Texts past the longest kept as itself go by a digest: equal texts (built apart, so no
  // storage is shared) must meet, texts differing anywhere must not, and a text must never
  // meet the hex of a digest or a shorter text it starts with.
  const std::string base(7000, 'x');
  auto with = [](std::string text, std::size_t at, char c) {
    text[at] = c;
    return text;
  };
  const std::vector<std::string> distinct = {
      std::string(kMaxKeyText, 'a'),      // the longest kept as text
      std::string(kMaxKeyText + 1, 'a'),  // the shortest kept as a digest
      std::string(kMaxKeyText + 2, 'a'),
      base,
      with(base, 0, 'y'),
      with(base, 3500, 'y'),
      with(base, 6999, 'y'),
      base + "x",
      std::string(base.data(), 6999),
      std::string("198.51.100.7,") + base,
      keyDigestHex(base),
  };
  Harness h(3, 60s);
  for (const auto& text : distinct) {
    SCOPED_TRACE(::testing::Message() << text.size() << " bytes: " << text.substr(0, 16));
    for (int i = 0; i < 3; ++i) {
      const std::string copy(text.begin(), text.end());
      ASSERT_TRUE(h.limiter.allow(copy)) << "#" << i;
    }
    EXPECT_FALSE(h.limiter.allow(std::string(text.begin(), text.end())));
    EXPECT_EQ(h.limiter.timestampsOf(text), 3u);
  }
  EXPECT_EQ(h.limiter.size(), distinct.size());
}

// A generated address text of one of the shapes a proxy may forward.
std::string generatedAddress(std::mt19937_64& random, std::uint64_t serial) {
  char text[80];
  switch (random() % 5) {
    case 0:
      std::snprintf(text, sizeof text, "10.%u.%u.%u", unsigned((serial >> 16) & 255),
                    unsigned((serial >> 8) & 255), unsigned(serial & 255));
      break;
    case 1:
      std::snprintf(text, sizeof text, "2001:db8:%x::%x", unsigned(serial >> 16) + 1,
                    unsigned(serial & 0xffff) + 1);
      break;
    case 2:  // not canonical: a zero group left uncompressed
      std::snprintf(text, sizeof text, "2001:db8:0:%x::%x", unsigned(serial >> 16) + 1,
                    unsigned(serial & 0xffff) + 1);
      break;
    case 3:
      std::snprintf(text, sizeof text, "h%llx", static_cast<unsigned long long>(serial));
      break;
    default:
      std::snprintf(text, sizeof text, "forwarded-client-with-a-long-name-%llx",
                    static_cast<unsigned long long>(serial));
  }
  return text;
}

TEST(RateWindow, AgreesWithTheRuleCallByCall) {
  // A small limit and window with time in whole milliseconds, so that clients reach the limit
  // and timestamps sit exactly on the window's edge often. A hot set of clients (including
  // spellings of one address) mixes with a stream of new ones that makes the table grow, sweep
  // itself, shrink and move, and time now and then jumps past the hourly sweep.
  constexpr int kLimit = 5;
  constexpr auto kWindow = 1s;
  const std::vector<std::string> hot = {
      "198.51.100.2",        "198.51.100.02",
      "::ffff:198.51.100.2", "2001:db8::2",
      "2001:db8:0::2",       "",
      "some-proxy-value",    "forwarded-client-with-a-long-name-0",
      std::string(kMaxKeyText + 1, 'f'), std::string(4096, 'g')};
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 random(seed);
    Harness h(kLimit, kWindow);
    Model model(kLimit, kWindow);
    std::vector<std::string> recent;
    std::uint64_t serial = 1;
    int refused = 0;
    for (int call = 0; call < 300'000; ++call) {
      const std::uint64_t dice = random() % 1000;
      if (dice < 5) {
        h.now += std::chrono::milliseconds(1000 + random() % 3);
      } else if (dice < 6) {
        h.now += 61min;
      } else {
        h.now += std::chrono::milliseconds(random() % 3);
      }
      std::string key;
      const std::uint64_t pick = random() % 100;
      if (pick < 30) {
        key = hot[random() % hot.size()];
      } else if (pick < 45 && !recent.empty()) {
        key = recent[random() % recent.size()];
      } else {
        key = generatedAddress(random, serial++);
        if (recent.size() < 4096) {
          recent.push_back(key);
        } else {
          recent[random() % recent.size()] = key;
        }
      }
      const bool expected = model.allow(key, h.now);
      ASSERT_EQ(h.limiter.allow(key), expected)
          << "seed " << seed << " call " << call << " '" << key << "'";
      ASSERT_EQ(h.limiter.timestampsOf(key), model.timesOf(key))
          << "seed " << seed << " call " << call << " '" << key << "'";
      refused += expected ? 0 : 1;
    }
    EXPECT_GT(refused, 1000) << "the workload must reach the limit often";
  }
}

TEST(RateWindow, TheHourlySweepLeavesExactlyTheClientsWithTimesInTheWindow) {
  Harness h(100, 60s);
  const Clock::time_point start = h.now;
  ASSERT_TRUE(h.limiter.allow("first"));  // sweeps, and the next sweep is due an hour later
  std::mt19937_64 random(11);
  std::vector<std::string> live;
  for (std::uint64_t i = 0; i < 50'000; ++i) {
    const bool staying = i % 5 < 2;
    h.now = start + (staying ? 1h - 30s : 10min);
    const std::string key = generatedAddress(random, i);
    ASSERT_TRUE(h.limiter.allow(key));
    if (staying) live.push_back(key);
  }
  h.now = start + 1h + 1s;
  do {
    (void)h.limiter.allow("probe");  // refused after its 100th: it only drives the sweep on
  } while (h.limiter.sweeping());
  EXPECT_EQ(h.limiter.size(), live.size() + 1);
  for (const auto& key : live) ASSERT_EQ(h.limiter.timestampsOf(key), 1u) << key;
}

TEST(RateWindow, RecordStaysNearTheAddressesOfTheLastWindow) {
  // A million distinct addresses at one every 3 ms: 20,000 in any window, over 50 windows,
  // well inside the hour after the first sweep.
  constexpr int kAddresses = 1'000'000;
  constexpr auto kStep = 3ms;
  constexpr std::size_t kPerWindow = 60s / kStep;
  Harness h(100, 60s);
  std::mt19937_64 random(7);
  std::size_t largest = 0;
  for (int i = 0; i < kAddresses; ++i) {
    ASSERT_TRUE(h.limiter.allow(generatedAddress(random, static_cast<std::uint64_t>(i))));
    h.now += kStep;
    if (i % 1000 == 999) {
      const std::size_t inWindow = std::min<std::size_t>(i + 1, kPerWindow);
      const std::size_t onRecord = h.limiter.size();
      ASSERT_GE(onRecord, inWindow) << "after " << i + 1;  // no live client is dropped
      ASSERT_LE(onRecord, 3 * inWindow) << "after " << i + 1;
      largest = std::max(largest, onRecord);
    }
  }
  EXPECT_GT(largest, kPerWindow) << "expired clients stay until a sweep reaches them";
}

}  // namespace
}  // namespace kestrova::speech
