// Fuzz target for the base64 decoder: every input is decoded by the decoder (whose block paths
// take long runs of alphabet characters) and by a plain reference written here from the rules
// (standard alphabet, "=" padding required and only at the end, CR and LF skipped anywhere,
// unused low bits free); both must agree on success and on the bytes. A failure names an
// offset inside the input and leaves the output as it was. The input's bytes are also encoded,
// with line breaks put in at places taken from the input, and must decode back to themselves.
// The same text decoded into audio blocks, cut wherever a block fills, must give the same
// result or the same error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "backend/audio_stream.h"
#include "backend/base64.h"
#include "backend/buffer_pool.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "base64_fuzz: %s\n", what);
  std::abort();
}

int alphabet_value(char c) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (c == '\0') return -1;
  const char* at = std::strchr(kAlphabet, c);
  return at ? static_cast<int>(at - kAlphabet) : -1;
}

// nullopt when the text is not valid base64.
std::optional<std::string> reference_decode(std::string_view text) {
  std::string plain;  // the text without line breaks
  for (const char c : text) {
    if (c != '\r' && c != '\n') plain += c;
  }
  if (plain.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t group = 0; group < plain.size(); group += 4) {
    const bool last = group + 4 == plain.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = plain[group + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        values[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // "=" followed by a character
      values[k] = alphabet_value(c);
      if (values[k] < 0) return std::nullopt;
    }
    const std::uint32_t n =
        static_cast<std::uint32_t>(values[0]) << 18 | static_cast<std::uint32_t>(values[1]) << 12 |
        static_cast<std::uint32_t>(values[2]) << 6 | static_cast<std::uint32_t>(values[3]);
    out += static_cast<char>(n >> 16);
    if (padding < 2) out += static_cast<char>(n >> 8);
    if (padding < 1) out += static_cast<char>(n);
  }
  return out;
}

std::size_t error_offset(const std::string& message) {
  static constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
  if (message.compare(0, kPrefix.size(), kPrefix) != 0) fail("an error without its offset");
  return std::strtoull(message.c_str() + kPrefix.size(), nullptr, 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> expected = reference_decode(text);
  std::string out = "kept";
  const kestrova::Status status = kestrova::backend::base64DecodeAppend(text, out);
  if (status.ok() != expected.has_value()) {
    fail(status.ok() ? "accepted what the reference refuses" : "refused what the reference takes");
  }
  if (status.ok()) {
    if (out != "kept" + *expected) fail("decoded other bytes than the reference");
  } else {
    if (out != "kept") fail("a failed decoding changed the output");
    if (error_offset(status.error().message) > text.size()) fail("an offset beyond the input");
  }

  // Decoding straight into small audio blocks, after a prefix that moves the first block
  // boundary, both chosen by the input: the text is cut wherever a block fills, and the
  // result, and the error on failure, must be those of the one-piece decoding.
  {
    const std::size_t block = 64 + (size > 0 ? static_cast<unsigned char>(text[0]) : 0u);
    const std::size_t prefix = size > 1 ? static_cast<unsigned char>(text[1]) % block : 0u;
    kestrova::backend::BufferPool pool(block, 2);
    kestrova::backend::AudioPieces audio(pool);
    const std::string before(prefix, 'p');
    audio.append(before);
    const kestrova::Status blocks = audio.appendDecoded(text);
    if (blocks.ok() != status.ok()) fail("the block decoding disagrees on success");
    if (!blocks.ok() && blocks.error().message != status.error().message) {
      fail("the block decoding failed with another error");
    }
    if (audio.joined() != before + (status.ok() ? *expected : "")) {
      fail("the block decoding holds other bytes");
    }
    if (audio.size() != audio.joined().size()) fail("the block decoding miscounts its bytes");
  }

  // Encoding, with line breaks wherever the input's bytes say.
  const std::string encoded = kestrova::backend::base64Encode(text);
  if (encoded.size() != (text.size() + 2) / 3 * 4) fail("an encoding of the wrong length");
  std::string broken;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (i < text.size() && (static_cast<unsigned char>(text[i]) & 0x1F) == 0) {
      broken += (text[i] & 0x20) ? "\r\n" : "\n";
    }
    broken += encoded[i];
  }
  const auto back = kestrova::backend::base64Decode(broken);
  if (!back.ok() || back.value() != text) fail("an encoding did not decode back");
  return 0;
}
