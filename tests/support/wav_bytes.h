// Small WAV files built byte by byte for the tests of the WAV repair: headers with any sizes
// (so that wrong and stream-marker sizes can be written), extra chunks before the data, and
// sample bytes that differ from piece to piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::testing {

inline constexpr std::uint32_t kStreamMarker = 0xFFFFFFFF;

inline std::string le32(std::uint32_t value) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

// The little-endian 32-bit field at `at` (which must lie inside `bytes`).
inline std::uint32_t readLe32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A chunk as it appears in a RIFF file: id, size, body and the pad byte of an odd body.
inline std::string riffChunk(std::string_view id, std::string_view body) {
  std::string out = std::string(id) + le32(static_cast<std::uint32_t>(body.size()));
  out += body;
  if (body.size() % 2 == 1) out += '\0';
  return out;
}

// "RIFF" riffSize "WAVE", a PCM 16-bit mono fmt chunk, `between` (whole chunks), the data
// chunk's head with dataSize.
inline std::string wavHeader(std::uint32_t riffSize, std::uint32_t dataSize,
                             std::string_view between = {}, std::uint32_t rate = 24000) {
  const std::string fmt = std::string("\x01\x00\x01\x00", 4) + le32(rate) + le32(rate * 2) +
                          std::string("\x02\x00\x10\x00", 4);
  return "RIFF" + le32(riffSize) + "WAVE" + riffChunk("fmt ", fmt) + std::string(between) + "data" +
         le32(dataSize);
}

// The header of a well-formed WAV holding `dataSize` sample bytes after it.
inline std::string exactHeader(std::size_t dataSize, std::string_view between = {},
                               std::uint32_t rate = 24000) {
  const std::size_t length = wavHeader(0, 0, between, rate).size();
  return wavHeader(static_cast<std::uint32_t>(length - 8 + dataSize),
                   static_cast<std::uint32_t>(dataSize), between, rate);
}

// `count` sample bytes starting from `seed`, so that pieces can be told apart.
inline std::string sampleBytes(std::size_t count, unsigned seed) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>((seed * 37 + i * 11) & 0xff);
  return out;
}

}  // namespace kestrova::testing
