// The admission rules on their own: caller keys, client address, rate window, gate slots,
// request decoding and the input and speed rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/auth.h"
#include "speech/client_ip.h"
#include "speech/concurrency_gate.h"
#include "speech/openai_request.h"
#include "speech/rate_limiter.h"
#include "config/config.h"

namespace kestrova::speech {
namespace {

using namespace std::chrono_literals;

// The scheme word must match in exact case with one space after it, and the rest must equal a key
// byte for byte, so a key cut short or extended by one character is refused.
TEST(CallerKey, DecisionTable) {
  const std::vector<std::string> keys = {"alpha-key", "beta-key"};
  struct Case {
    const char* authorization;
    bool accepted;
  };
  const Case cases[] = {
      {"", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"bearer alpha-key", false},
      {"Basic alpha-key", false},
      {"Bearer  alpha-key", false},  // the token would start with a space
      {"Bearer alpha-key", true},
      {"Bearer beta-key", true},
      {"Bearer alpha-ke", false},
      {"Bearer alpha-key2", false},
      {"Bearer ALPHA-KEY", false},
      {"BearerXalpha-key", false},
  };
  for (const auto& c : cases) {
    // The quotes in the message make a trailing or doubled space visible when a row fails.
    EXPECT_EQ(keyAccepted(c.authorization, keys), c.accepted) << "'" << c.authorization << "'";
  }
}

// Keys are compared as digests of fixed length: keys that are prefixes of each other, or differ
// only in length or in a byte past a NUL, must still be told apart.
TEST(CallerKey, PrefixesAndLengthsAreToldApart) {
  // The explicit length 5 keeps the NUL and the byte after it; built from the bare literal, the
  // key would end at "nul".
  const std::vector<std::string> keys = {"k", "key-abc", "key-abcdef", std::string("nul\0a", 5)};
  struct Case {
    // A std::string rather than a char pointer, so that tokens holding a NUL reach the comparison
    // whole.
    std::string token;
    bool accepted;
  };
  const Case cases[] = {
      {"k", true},
      {"key-abc", true},
      {"key-abcdef", true},
      {std::string("nul\0a", 5), true},
      {"ke", false},
      {"key-ab", false},
      {"key-abcd", false},     // longer than one key, shorter than another, prefix of both
      {"key-abcdefg", false},  // a configured key plus one byte
      {"kk", false},
      {std::string("k\0", 2), false},
      {"nul", false},
      {std::string("nul\0b", 5), false},
      {std::string(10000, 'k'), false},
  };
  for (const auto& c : cases) {
    // The message shows at most 20 bytes of the token, since one row is 10000 bytes long; the size
    // tells the long ones apart.
    EXPECT_EQ(keyAccepted("Bearer " + c.token, keys), c.accepted)
        << "'" << c.token.substr(0, 20) << "' (" << c.token.size() << " bytes)";
  }
}

// A list holding nothing but empty entries still demands a key and so refuses everybody, an empty
// token included; a list with no entries switches the check off, whatever the header says.
TEST(CallerKey, EmptyEntriesNeverMatchAndNoKeysAcceptsAll) {
  EXPECT_FALSE(keyAccepted("Bearer ", {"", "", ""}));
  EXPECT_FALSE(keyAccepted("Bearer x", {""}));
  EXPECT_TRUE(keyAccepted("", {}));
  EXPECT_TRUE(keyAccepted("Basic whatever", {}));
}

// Compares each text with each, itself included, in both orders. The two three-byte texts differ
// only after their NUL, where a C string comparison would call them equal.
TEST(CallerKey, ConstantTimeEqualsAgreesWithPlainEquality) {
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "b",
                                          "ab",
                                          "abc",
                                          "abd",
                                          std::string(64, 'x'),
                                          std::string("a\0b", 3),
                                          std::string("a\0c", 3)};
  for (const auto& a : texts) {
    for (const auto& b : texts) EXPECT_EQ(constantTimeEquals(a, b), a == b) << a << " " << b;
  }
}

TEST(ClientAddress, ForwardingHeadersCountOnlyFromTrustedPeers) {
  const auto trusted = config::parseTrustedProxies(" 10.0.0.5 , ,not-an-ip, 0:0:0:0:0:0:0:1,");
  ASSERT_EQ(trusted.size(), 2u);
  struct Case {
    const char* remote;
    const char* forwarded_for;
    const char* real_ip;
    const char* expected;
  };
  // For a trusted peer the first entry of the forwarded list wins, then the real-IP header, then
  // the peer itself without port and brackets. An untrusted peer gets its own address whatever the
  // headers claim, and a remote without a port is returned as it stands.
  const Case cases[] = {
      {"192.0.2.1:5000", "203.0.113.7", "198.51.100.2", "192.0.2.1"},
      {"10.0.0.5:5000", "203.0.113.7, 10.0.0.1", "198.51.100.2", "203.0.113.7"},
      {"10.0.0.5:5000", "", "198.51.100.2", "198.51.100.2"},
      {"10.0.0.5:5000", "", "", "10.0.0.5"},
      {"10.0.0.5:5000", " , 1.2.3.4", "", ""},
      {"[::1]:51234", "203.0.113.9", "", "203.0.113.9"},
      {"[::1]:51234", "", "", "::1"},
      {"[2001:db8::1]:80", "203.0.113.9", "", "2001:db8::1"},
      {"no-port-here", "203.0.113.9", "", "no-port-here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientIPFor(c.remote, c.forwarded_for, c.real_ip, trusted), c.expected) << c.remote;
  }
}

TEST(ClientAddress, MappedIPv4MatchesItsPlainForm) {
  const auto trusted = config::parseTrustedProxies("::ffff:127.0.0.1");
  EXPECT_EQ(clientIPFor("127.0.0.1:1", "9.9.9.9", "", trusted), "9.9.9.9");
}

// Time that moves only through advance(). The limiters below read it through a lambda holding a
// reference, so the clock is declared first and outlives them.
class FakeClock {
 public:
  RateLimiter::Clock::time_point now() const { return now_; }
  void advance(RateLimiter::Clock::duration d) { now_ += d; }

 private:
  // Starts well past the clock's epoch, so that going back by a window of 60 s or by an hour stays
  // above zero.
  RateLimiter::Clock::time_point now_{std::chrono::hours(1000)};
};

TEST(RateWindow, HundredAdmittedThenRefusedUntilTheOldestLeavesTheWindow) {
  FakeClock clock;
  RateLimiter limiter(100, 60s, [&] { return clock.now(); });
  for (int i = 0; i < 100; ++i) {
    // The admissions are stamped at 0 s, 0.1 s and so on up to 9.9 s, and the loop leaves the
    // clock at 10 s.
    EXPECT_TRUE(limiter.allow("a")) << i;
    clock.advance(100ms);
  }
  EXPECT_FALSE(limiter.allow("a"));
  EXPECT_TRUE(limiter.allow("b"));  // clients have windows of their own
  // Refusals are not recorded: once the first admission is exactly 60 s old, one more fits.
  clock.advance(60s - 100 * 100ms);
  // The clock is now at 60 s. The stamp from 0 s has left the window, but the one from 0.1 s is
  // 59.9 s old and still counts, so one call passes and the next is refused.
  EXPECT_TRUE(limiter.allow("a"));
  EXPECT_FALSE(limiter.allow("a"));
  // 99 stamps of the loop and the one just admitted; the refused calls added none.
  EXPECT_EQ(limiter.timestampsOf("a"), 100u);
}

TEST(RateWindow, SweepRunsFirstThenHourlyAndDropsExpiredClients) {
  FakeClock clock;
  RateLimiter limiter(100, 60s, [&] { return clock.now(); });
  EXPECT_TRUE(limiter.allow("gone"));
  clock.advance(2min);
  // At 2 min the stamp of "gone" is past its 60 s window, yet its entry stays until a sweep
  // removes it.
  EXPECT_TRUE(limiter.allow("other"));
  EXPECT_EQ(limiter.size(), 2u);  // less than an hour since the first sweep
  clock.advance(58min);
  EXPECT_TRUE(limiter.allow("other"));
  EXPECT_EQ(limiter.size(), 2u);  // exactly one hour: not yet
  clock.advance(1s);
  // At 60 min 1 s the sweep is due. "other" survives it through its stamp from one second earlier.
  EXPECT_TRUE(limiter.allow("other"));
  EXPECT_EQ(limiter.size(), 1u);
  EXPECT_EQ(limiter.timestampsOf("gone"), 0u);
}

// The slots in `held` are released when the vector goes at the end of each round, so the later
// rounds fill up only if all of them came back.
TEST(Gate, TenSlotsAndEverySlotComesBack) {
  ConcurrencyGate gate;
  for (int round = 0; round < 3; ++round) {
    std::vector<ConcurrencyGate::Slot> held;
    for (int i = 0; i < kMaxConcurrentRequests; ++i) {
      // The slot is moved into the vector; if the moved-from temporary gave its place back, the
      // attempt past the limit would succeed.
      held.push_back(gate.tryAcquire());
      EXPECT_TRUE(held.back());
    }
    // The refused slot is destroyed at once and must return nothing: a place given back that was
    // never taken would let one too many in on the next round.
    EXPECT_FALSE(gate.tryAcquire());
  }
}

TEST(RequestBody, DecodingTable) {
  struct Case {
    const char* body;
    bool ok;
    const char* input;
    double speed;
  };
  // Field names match in any case, the last duplicate wins, and unknown fields are skipped. A
  // wrong type fails the whole body, even in a field other than the input, while null leaves the
  // field at its default. An omitted speed decodes as 0, which normalizeSpeed turns into 1.0.
  const Case cases[] = {
      {"", false, "", 0},
      {"[]", false, "", 0},
      {"{}", true, "", 0},
      {"null", true, "", 0},
      {R"({"input": 5})", false, "", 0},
      {R"({"voice": 5, "input": "x"})", false, "", 0},
      {R"({"voice": null, "input": "x"})", true, "x", 0},
      {R"({"input": "x", "speed": "1.5"})", false, "", 0},
      {R"({"INPUT": "x", "Speed": 1.5})", true, "x", 1.5},
      {R"({"input": "a", "input": "b"})", true, "b", 0},
      {R"({"input": "x", "extra": {"deep": [1, 2, {"k": null}]}})", true, "x", 0},
      {R"({"input": "x"} trailing)", false, "", 0},
      {R"({"model":"tts-1","input":"hi","voice":"alloy","response_format":"mp3","speed":2})", true,
       "hi", 2},
  };
  for (const auto& c : cases) {
    auto decoded = decodeOpenAITTSRequest(c.body);
    EXPECT_EQ(decoded.ok(), c.ok) << c.body;
    // A failed decode has no value to read, and rows expected to fail carry placeholder fields.
    if (decoded.ok() && c.ok) {
      EXPECT_EQ(decoded.value().input, c.input) << c.body;
      EXPECT_EQ(decoded.value().speed, c.speed) << c.body;
    }
  }
}

TEST(InputRules, CharactersAreCodePointsAndInvalidBytesCountOne) {
  EXPECT_EQ(countCharacters(""), 0u);
  EXPECT_EQ(countCharacters("hello"), 5u);
  EXPECT_EQ(countCharacters("你好"), 2u);
  EXPECT_EQ(countCharacters("\xF0\x9F\x98\x80"), 1u);  // one emoji
  EXPECT_EQ(countCharacters("\xff\xfe"), 2u);          // two stray bytes
  // These are the first two bytes of a three-byte character; each counts by itself, not the pair
  // as one.
  EXPECT_EQ(countCharacters("\xE4\xBD"), 2u);          // a cut-off sequence
  EXPECT_EQ(countCharacters("\xC0\xAF"), 2u);          // an overlong form
  EXPECT_EQ(countCharacters("\xED\xA0\x80"), 3u);      // an encoded surrogate
}

TEST(InputRules, SpeedNormalisation) {
  // Zero and negative speeds mean the default 1.0 rather than the lower bound; positive ones are
  // clamped to 0.25 through 4.0, so 0.1 becomes 0.25 and 10 becomes 4.0.
  const std::pair<double, double> cases[] = {{0, 1.0},   {-2, 1.0},  {0.1, 0.25}, {0.25, 0.25},
                                             {1.5, 1.5}, {4.0, 4.0}, {10, 4.0}};
  // Exact comparison of doubles holds here, because each expected value is either the input
  // unchanged or a constant that binary represents exactly.
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeSpeed(in), out) << in;
}

}  // namespace
}  // namespace kestrova::speech
