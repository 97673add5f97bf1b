// The JSON reader's scanner: string literals with their escapes and UTF-8 repair, numbers,
// literals, and the passing over of whole values with the nesting tracked off the call stack.
#include "common/json_lexer.h"

#include <cstdint>
#include <string>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "common/json_text.h"

namespace kestrova::json::detail {

namespace {

// True for the bytes that end a plain run inside a string literal.
inline bool string_stop(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

inline std::uint64_t stop_mask(std::uint64_t word) {
  return bytes_equal(word, '"') | bytes_equal(word, '\\') | bytes_below_0x20(word) |
         bytes_from_0x80(word);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KESTROVA_JSON_AVX2 1
// 32 bytes a step: a base64 audio record is a string of about a mebibyte. A signed compare
// below 0x20 flags the control bytes and every byte from 0x80 at once.
__attribute__((target("avx2"))) const char* scan_plain_avx2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i stops = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
        _mm256_cmpgt_epi8(space, v));
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(stops));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return p;
}

const bool have_avx2 = __builtin_cpu_supports("avx2");
#endif

// The first byte at or after `p` that ends a plain run, or `end`.
inline const char* scan_plain(const char* p, const char* end) {
#ifdef KESTROVA_JSON_AVX2
  // Stops at a flagged byte, which the steps below then return at once, or near the end.
  if (have_avx2 && end - p >= 64) p = scan_plain_avx2(p, end);
#endif
  while (end - p >= 16) {
    const std::uint64_t first = stop_mask(load_word(p));
    if (first != 0) return p + first_flagged(first);
    const std::uint64_t second = stop_mask(load_word(p + 8));
    if (second != 0) return p + 8 + first_flagged(second);
    p += 16;
  }
  while (p != end && !string_stop(static_cast<unsigned char>(*p))) ++p;
  return p;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | (code >> 6)),
                           static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 2);
  } else if (code < 0x10000) {
    const char bytes[3] = {static_cast<char>(0xE0 | (code >> 12)),
                           static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[4] = {
        static_cast<char>(0xF0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 4);
  }
}

// The four hex digits of a \u escape at `p`, consumed; false with `p` at the offending byte.
bool read_hex4(const char*& p, const char* end, std::uint32_t& code) {
  code = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    const int digit = p == end ? -1 : hex_value(*p);
    if (digit < 0) return false;
    code = code * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

// A low surrogate escape "\uDC00".."\uDFFF" at `p`, consumed when present.
bool take_low_surrogate(const char*& p, const char* end, std::uint32_t& low) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
  low = 0;
  for (int i = 2; i < 6; ++i) {
    const int digit = hex_value(p[i]);
    if (digit < 0) return false;
    low = low * 16 + static_cast<std::uint32_t>(digit);
  }
  if (low < 0xDC00 || low > 0xDFFF) return false;
  p += 6;
  return true;
}

// The escape at the backslash under `p`, consumed; its text goes to `out` if given. On failure
// `p` is left at the offending byte and the result is the error's context, else it is null.
// A free function, not a member, so that GCC inlines it into its one caller.
const char* scan_escape(const char*& p, const char* end, std::string* out) {
  ++p;
  if (p == end) return "";
  char simple;
  switch (*p) {
    case '"':
    case '\\':
    case '/':
      simple = *p;
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u': {
      ++p;
      std::uint32_t code;
      if (!read_hex4(p, end, code)) return "in \\u hexadecimal character escape";
      if (code >= 0xD800 && code <= 0xDFFF) {
        // Only a high surrogate directly followed by a low one makes a character.
        std::uint32_t low;
        if (code <= 0xDBFF && take_low_surrogate(p, end, low)) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else {
          code = 0xFFFD;
        }
      }
      if (out != nullptr) append_utf8(*out, code);
      return nullptr;
    }
    default:
      return "in string escape code";
  }
  ++p;
  if (out != nullptr) *out += simple;
  return nullptr;
}

std::string quote_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (byte >= 0x20 && byte < 0x7F) return std::string{'\'', c, '\''};
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF], '\''};
}

}  // namespace

const char* type_of_value(char c) {
  switch (c) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return (c == '-' || is_digit(c)) ? "number" : nullptr;
  }
}

bool Lexer::fail_here(const char* context) {
  if (p_ == end_) return fail("unexpected end of JSON input");
  return fail("invalid character " + quote_char(*p_) + " " + context);
}

std::optional<NumberToken> Lexer::scan_number() {
  NumberToken token{p_, p_, true};
  if (*p_ == '-') ++p_;
  if (p_ != end_ && *p_ == '0') {
    ++p_;
  } else if (p_ != end_ && is_digit(*p_)) {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  } else {
    return fail_number("in numeric literal");
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    token.integer = false;
    if (p_ == end_ || !is_digit(*p_))
      return fail_number("after decimal point in numeric literal");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    token.integer = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail_number("in exponent of numeric literal");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  token.end = p_;
  return token;
}

std::optional<NumberToken> Lexer::fail_number(const char* context) {
  fail_here(context);
  return std::nullopt;
}

bool Lexer::scan_string(std::string* buffer, std::string_view& text, bool& copied) {
  ++p_;
  const char* run = p_;
  copied = false;
  auto flush = [&] {
    if (!copied) {
      buffer->clear();
      copied = true;
    }
    buffer->append(run, p_);
  };
  for (;;) {
    p_ = scan_plain(p_, end_);
    if (p_ == end_) return fail_here("");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (buffer != nullptr) {
        if (copied) {
          buffer->append(run, p_);
          text = *buffer;
        } else {
          text = std::string_view(run, static_cast<std::size_t>(p_ - run));
        }
      }
      ++p_;
      return true;
    }
    if (c >= 0x80) {
      const std::size_t length =
          utf8::sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                reinterpret_cast<const unsigned char*>(end_));
      if (length != 0) {
        p_ += length;
        continue;
      }
      if (buffer != nullptr) {
        flush();
        buffer->append(kReplacement, 3);
      }
      ++p_;
      run = p_;
      continue;
    }
    if (c < 0x20) return fail_here("in string literal");
    if (buffer != nullptr) flush();
    if (const char* context = scan_escape(p_, end_, buffer)) return fail_here(context);
    run = p_;
  }
}

bool Lexer::skip_string() {
  std::string_view unused;
  bool copied;
  return scan_string(nullptr, unused, copied);
}

bool Lexer::enter(bool object) {
  if (++depth_ > kMaxDepth) return fail("nesting too deep");
  const auto index = static_cast<unsigned>(depth_);
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  if (object) {
    kinds_[index / 64] |= bit;
  } else {
    kinds_[index / 64] &= ~bit;
  }
  return true;
}

bool Lexer::in_object() const {
  const auto index = static_cast<unsigned>(depth_);
  return (kinds_[index / 64] >> (index % 64)) & 1U;
}

// After the opening brace or a comma of a skipped object: the key and its colon.
bool Lexer::skip_member_key() {
  if (p_ == end_ || *p_ != '"') return fail_here("looking for beginning of object key string");
  if (!skip_string()) return false;
  skip_space();
  if (p_ == end_ || *p_ != ':') return fail_here("after object key");
  ++p_;
  skip_space();
  return true;
}

// Iterative: the nesting is tracked in `kinds_`, never on the call stack.
bool Lexer::skip_value() {
  const int base = depth_;
  for (;;) {
    if (p_ == end_) return fail_here("");
    switch (*p_) {
      case '{':
        if (!enter(true)) return false;
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          --depth_;
          break;
        }
        if (!skip_member_key()) return false;
        continue;
      case '[':
        if (!enter(false)) return false;
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          --depth_;
          break;
        }
        continue;
      case '"':
        if (!skip_string()) return false;
        break;
      case 't':
        if (!scan_literal("true")) return false;
        break;
      case 'f':
        if (!scan_literal("false")) return false;
        break;
      case 'n':
        if (!scan_literal("null")) return false;
        break;
      default: {
        if (*p_ != '-' && !is_digit(*p_)) return fail_here("looking for beginning of value");
        if (!scan_number()) return false;
        break;
      }
    }
    // A value has ended: close the containers it ends, or go on to the next element.
    for (;;) {
      if (depth_ == base) return true;
      skip_space();
      if (p_ == end_) return fail_here("");
      const bool object = in_object();
      if (*p_ == ',') {
        ++p_;
        skip_space();
        if (object && !skip_member_key()) return false;
        break;
      }
      if (*p_ != (object ? '}' : ']')) {
        return fail_here(object ? "after object key:value pair" : "after array element");
      }
      ++p_;
      --depth_;
    }
  }
}

}  // namespace kestrova::json::detail
