// Fuzz target for the caller-key check. The input's lines are the Authorization value and then
// the configured keys (no line: no keys). The decision, both through keyAccepted and through
// validateAPIKey on a request, must be the rule's: no keys accept everything; otherwise the
// value starts with exactly "Bearer " and the rest is a non-empty token equal to one of the
// keys. The constant-time comparison must agree with plain equality, the token must be read
// as the rule reads it, and its digest must have its shape and tell keys apart.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "speech/auth.h"
#include "tests/support/fake_exchange.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "auth_fuzz: %s\n", what);
  std::abort();
}

bool expected_decision(std::string_view value, const std::vector<std::string>& keys) {
  if (keys.empty()) return true;
  if (value.size() < 7 || value.substr(0, 7) != "Bearer ") return false;
  const std::string_view token = value.substr(7);
  if (token.empty()) return false;
  for (const auto& key : keys) {
    if (key == token) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first_break = input.find('\n');
  const std::string_view value = input.substr(0, first_break);
  std::vector<std::string> keys;
  if (first_break != std::string_view::npos) {
    std::string_view rest = input.substr(first_break + 1);
    while (true) {
      const auto end = rest.find('\n');
      keys.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  const bool expected = expected_decision(value, keys);
  if (kestrova::speech::keyAccepted(value, keys) != expected) fail("keyAccepted decided wrongly");

  kestrova::testing::FakeRequest request;
  request.headers = {{"X-Other", "Bearer x"}, {"authorization", std::string(value)}};
  if (kestrova::speech::validateAPIKey(request, keys) != expected) {
    fail("validateAPIKey decided wrongly");
  }

  // The token is what follows exactly "Bearer "; its digest, the rate window's name for it,
  // is "key:" and 32 lower-case hex digits, the same for the same token and another for each
  // configured key that differs from it.
  const std::string_view token = kestrova::speech::bearerToken(value);
  const bool bearer = value.size() >= 7 && value.substr(0, 7) == "Bearer ";
  if (token != (bearer ? value.substr(7) : std::string_view{})) fail("bearerToken misread");
  const std::string digest = kestrova::speech::keyRateWindow(token);
  if (digest.size() != 36 || digest.compare(0, 4, "key:") != 0 ||
      digest.find_first_not_of("0123456789abcdef", 4) != std::string::npos) {
    fail("keyRateWindow is not key: and 32 hex digits");
  }
  if (kestrova::speech::keyRateWindow(token) != digest) fail("keyRateWindow differs for one token");
  for (const auto& key : keys) {
    if ((kestrova::speech::keyRateWindow(key) == digest) != (key == token)) {
      fail("keyRateWindow confuses two keys");
    }
  }

  for (const auto& key : keys) {
    if (kestrova::speech::constantTimeEquals(value, key) != (value == key)) {
      fail("constant-time comparison differs from equality");
    }
    if (value.size() >= 7 &&
        kestrova::speech::constantTimeEquals(value.substr(7), key) != (value.substr(7) == key)) {
      fail("constant-time comparison differs from equality");
    }
  }
  return 0;
}
