// Fuzz target for the inbound traceparent: whatever the input, a value is taken only when it
// is version 00 with ids of lower-case hex digits that are not all zeros, and the ids and
// flags given back are the ones in the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/traceparent.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "traceparent_fuzz: %s: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

bool lower_hex(std::string_view s) {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = kestrova::parse_traceparent(text);
  const bool valid = text.size() == 55 && text.substr(0, 3) == "00-" && text[35] == '-' &&
                     text[52] == '-' && lower_hex(text.substr(3, 32)) &&
                     lower_hex(text.substr(36, 16)) && lower_hex(text.substr(53, 2)) &&
                     text.substr(3, 32) != std::string(32, '0') &&
                     text.substr(36, 16) != std::string(16, '0');
  if (parsed.has_value() != valid) fail(valid ? "a valid value refused" : "taken", text);
  if (!parsed) return 0;
  if (parsed->traceId != text.substr(3, 32) || parsed->parentId != text.substr(36, 16)) {
    fail("other ids", text);
  }
  if (parsed->flags != std::stoul(std::string(text.substr(53, 2)), nullptr, 16)) {
    fail("other flags", text);
  }
  return 0;
}
