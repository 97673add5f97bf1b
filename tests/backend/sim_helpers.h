// Helpers shared by the backend tests that talk to the vendor simulator over loopback TLS:
// the headers the simulator accepts, bounded polling of its counters, and a check that audio
// is one whole WAV file. Single-threaded use unless stated.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "backend/http_client.h"
#include "backend/uuid.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::backend::testing {

inline HeaderMap simHeaders(const kestrova::testing::VendorSim& sim) {
  return {{"Content-Type", "application/json"},
          {"Connection", "keep-alive"},
          {"X-Api-Resource-Id", sim.options().resource_id},
          {"X-Api-Request-Id", newUUIDv4().value()},
          {"X-Api-Key", sim.options().api_key}};
}

// Polls `condition` until it holds or `limit` passes (the simulator's counters can only be
// polled).
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

inline std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// True when `audio` is exactly one RIFF/WAVE file: nothing missing, nothing added.
inline bool isWholeWav(const std::string& audio) {
  return audio.size() >= 44 && audio.compare(0, 4, "RIFF") == 0 &&
         audio.compare(8, 4, "WAVE") == 0 && littleEndian32(audio, 4) + 8 == audio.size();
}

// A small pattern match for log lines and error texts: "*" stands for any run of characters,
// "#" for one or more decimal digits with an optional minus sign; everything else is literal.
inline bool globMatch(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (globMatch(text.substr(skip), pattern.substr(1))) return true;
    }
    return false;
  }
  if (pattern.front() == '#') {
    std::size_t digits = !text.empty() && text.front() == '-' ? 1 : 0;
    const std::size_t first = digits;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    return digits > first && globMatch(text.substr(digits), pattern.substr(1));
  }
  return !text.empty() && text.front() == pattern.front() &&
         globMatch(text.substr(1), pattern.substr(1));
}

// The 36-character lower-case text of a version-4 UUID.
inline bool isUUIDv4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

}  // namespace kestrova::backend::testing
