#include "common/json_reader.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "common/json_text.h"

namespace kestrova::json {

namespace {

// True for the bytes that end a plain run inside a string literal.
inline bool string_stop(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

inline std::uint64_t stop_mask(std::uint64_t word) {
  using namespace detail;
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
    const std::uint64_t first = stop_mask(detail::load_word(p));
    if (first != 0) return p + detail::first_flagged(first);
    const std::uint64_t second = stop_mask(detail::load_word(p + 8));
    if (second != 0) return p + 8 + detail::first_flagged(second);
    p += 16;
  }
  while (p != end && !string_stop(static_cast<unsigned char>(*p))) ++p;
  return p;
}

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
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

// Case-insensitive key match as simple Unicode case folding gives it for an ASCII name: ASCII
// letters fold among themselves; of all other characters only the long s (U+017F) folds to
// s/S and the Kelvin sign (U+212A) to k/K. `key` is decoded text, hence valid UTF-8.
bool fold_equal(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size()) {
    if (j == name.size()) return false;
    const char n = ascii_lower(name[j]);
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (ascii_lower(key[i]) != n) return false;
      ++i;
    } else if (n == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (n == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  return j == name.size();
}

const Binding* find_binding(std::span<const Binding> fields, std::string_view key) {
  for (const auto& binding : fields) {
    if (binding.key == key) return &binding;
  }
  for (const auto& binding : fields) {
    if (fold_equal(key, binding.key)) return &binding;
  }
  return nullptr;
}

// Gives the fields of a record their empty values, as when it is created afresh.
void reset(std::span<const Binding> fields) {
  for (const auto& binding : fields) {
    if (auto* s = std::get_if<std::string*>(&binding.target)) {
      (*s)->clear();
    } else if (auto* v = std::get_if<StringView>(&binding.target)) {
      *v->view = {};
      v->scratch->clear();
    } else if (auto* i = std::get_if<std::int64_t*>(&binding.target)) {
      **i = 0;
    } else if (auto* d = std::get_if<double*>(&binding.target)) {
      **d = 0;
    } else if (auto* b = std::get_if<bool*>(&binding.target)) {
      **b = false;
    } else if (auto* nested = std::get_if<NestedRecord>(&binding.target)) {
      if (nested->present != nullptr) {
        *nested->present = false;
      } else {
        reset(nested->fields);
      }
    }
  }
}

// The dotted key path of a bound field, for error texts ("usage.text_words").
struct Path {
  const Path* parent;
  std::string_view key;
};

void append_path(std::string& text, const Path& path) {
  // Bindings nest only as deep as the records they describe, so the recursion stays shallow.
  if (path.parent != nullptr) {
    append_path(text, *path.parent);
    text += '.';
  }
  text += path.key;
}

std::string path_text(const Path& path) {
  std::string text;
  append_path(text, path);
  return text;
}

// The JSON type that a value starting with `c` has, or null for no valid start.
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

std::string quote_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (byte >= 0x20 && byte < 0x7F) return std::string{'\'', c, '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[byte >> 4], kHex[byte & 0xF], '\''};
}

// A number's text for error messages, shortened so that a huge literal stays a short text.
std::string excerpt(const char* begin, const char* end) {
  constexpr std::ptrdiff_t kLimit = 40;
  if (end - begin <= kLimit) return std::string(begin, end);
  return std::string(begin, begin + kLimit) + "...";
}

// True when a number literal that does not fit a double is nearer zero than any double, which
// reads as zero; false when its magnitude is too large.
bool underflows(const char* p, const char* end) {
  if (*p == '-') ++p;
  long long lead = 0;  // power of ten of the first non-zero digit, before the exponent
  bool found = false;
  const char* int_begin = p;
  while (p != end && is_digit(*p)) ++p;
  for (const char* q = int_begin; q != p && !found; ++q) {
    if (*q != '0') {
      lead = (p - q) - 1;
      found = true;
    }
  }
  if (p != end && *p == '.') {
    ++p;
    for (long long index = 1; p != end && is_digit(*p); ++p, ++index) {
      if (!found && *p != '0') {
        lead = -index;
        found = true;
      }
    }
  }
  if (!found) return true;
  long long exponent = 0;
  bool negative = false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    constexpr long long kCap = 1'000'000'000'000LL;
    for (; p != end; ++p) exponent = std::min(kCap, exponent * 10 + (*p - '0'));
  }
  return lead + (negative ? -exponent : exponent) < 0;
}

struct NumberToken {
  const char* begin;
  const char* end;
  bool integer;  // no fraction and no exponent
};

class Parser {
 public:
  explicit Parser(std::string_view document)
      : p_(document.data()), end_(document.data() + document.size()) {}

  Status run(std::span<const Binding> fields) {
    skip_space();
    bool ok;
    if (p_ == end_) {
      ok = fail_here("");
    } else if (*p_ == '{') {
      ok = parse_object(fields, nullptr);
    } else if (*p_ == 'n') {
      ok = scan_literal("null");
    } else {
      // The whole value is checked first, so that a malformed document reports its syntax.
      const char* type = type_of_value(*p_);
      ok = skip_value();
      if (ok) {
        skip_space();
        ok = p_ != end_
                 ? fail_here("after top-level value")
                 : fail(std::string("cannot decode ") + type + ", the document must be an object");
      }
    }
    if (ok) {
      skip_space();
      if (p_ != end_) ok = fail_here("after top-level value");
    }
    if (!ok) return make_error(std::move(error_));
    return {};
  }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // An invalid character at the current position in the given context, or the end of input.
  bool fail_here(const char* context) {
    if (p_ == end_) return fail("unexpected end of JSON input");
    return fail("invalid character " + quote_char(*p_) + " " + context);
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool scan_literal(std::string_view word) {
    for (char expected : word) {
      if (p_ == end_ || *p_ != expected) {
        return fail_here(word == "null"   ? "in literal null"
                         : word == "true" ? "in literal true"
                                          : "in literal false");
      }
      ++p_;
    }
    return true;
  }

  // The number literal at the current position, or nothing with the error set.
  std::optional<NumberToken> scan_number() {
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

  std::optional<NumberToken> fail_number(const char* context) {
    fail_here(context);
    return std::nullopt;
  }

  bool read_hex4(std::uint32_t& code) {
    code = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const int digit = p_ == end_ ? -1 : hex_value(*p_);
      if (digit < 0) return fail_here("in \\u hexadecimal character escape");
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // A low surrogate escape "\uDC00".."\uDFFF" at the current position, consumed when present.
  bool take_low_surrogate(std::uint32_t& low) {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    low = 0;
    for (int i = 2; i < 6; ++i) {
      const int digit = hex_value(p_[i]);
      if (digit < 0) return false;
      low = low * 16 + static_cast<std::uint32_t>(digit);
    }
    if (low < 0xDC00 || low > 0xDFFF) return false;
    p_ += 6;
    return true;
  }

  // The escape at the backslash under the current position; its text goes to `out` if given.
  bool scan_escape(std::string* out) {
    ++p_;
    if (p_ == end_) return fail_here("");
    char simple;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
        simple = *p_;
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
        ++p_;
        std::uint32_t code;
        if (!read_hex4(code)) return false;
        if (code >= 0xD800 && code <= 0xDFFF) {
          // Only a high surrogate directly followed by a low one makes a character.
          std::uint32_t low;
          if (code <= 0xDBFF && take_low_surrogate(low)) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else {
            code = 0xFFFD;
          }
        }
        if (out != nullptr) append_utf8(*out, code);
        return true;
      }
      default:
        return fail_here("in string escape code");
    }
    ++p_;
    if (out != nullptr) *out += simple;
    return true;
  }

  // The string literal at the opening quote under the current position. With `buffer` null it
  // is only checked. Otherwise `text` is its decoded text: a view into the document when that
  // text is the raw bytes (`copied` false), else the contents of `buffer`, rebuilt from empty.
  bool scan_string(std::string* buffer, std::string_view& text, bool& copied) {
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
          buffer->append(detail::kReplacement, 3);
        }
        ++p_;
        run = p_;
        continue;
      }
      if (c < 0x20) return fail_here("in string literal");
      if (buffer != nullptr) flush();
      if (!scan_escape(buffer)) return false;
      run = p_;
    }
  }

  bool skip_string() {
    std::string_view unused;
    bool copied;
    return scan_string(nullptr, unused, copied);
  }

  bool enter(bool object) {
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

  bool in_object() const {
    const auto index = static_cast<unsigned>(depth_);
    return (kinds_[index / 64] >> (index % 64)) & 1U;
  }

  // After the opening brace or a comma of a skipped object: the key and its colon.
  bool skip_member_key() {
    if (p_ == end_ || *p_ != '"') return fail_here("looking for beginning of object key string");
    if (!skip_string()) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return fail_here("after object key");
    ++p_;
    skip_space();
    return true;
  }

  // Checks and passes over one value of any type. Iterative: the nesting is tracked in
  // `kinds_`, never on the call stack.
  bool skip_value() {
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

  bool mismatch(const Path& path, const char* field_type) {
    const char* type = type_of_value(*p_);
    if (type == nullptr) return fail_here("looking for beginning of value");
    return fail(std::string("cannot decode ") + type + " into field \"" + path_text(path) +
                "\" of type " + field_type);
  }

  bool parse_integer(std::int64_t* target, const Path& path) {
    const auto token = scan_number();
    if (!token) return false;
    if (!token->integer) {
      return fail("integer field \"" + path_text(path) + "\" takes an integer, got " +
                  excerpt(token->begin, token->end));
    }
    std::int64_t value;
    const auto result = std::from_chars(token->begin, token->end, value);
    if (result.ec != std::errc() || result.ptr != token->end) {
      return fail("number " + excerpt(token->begin, token->end) + " out of range for field \"" +
                  path_text(path) + "\"");
    }
    *target = value;
    return true;
  }

  bool parse_double(double* target, const Path& path) {
    const auto token = scan_number();
    if (!token) return false;
    double value;
    const auto result = std::from_chars(token->begin, token->end, value);
    if (result.ec == std::errc::result_out_of_range && underflows(token->begin, token->end)) {
      value = *token->begin == '-' ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != token->end) {
      return fail("number " + excerpt(token->begin, token->end) + " out of range for field \"" +
                  path_text(path) + "\"");
    }
    *target = value;
    return true;
  }

  bool parse_bound(const Binding& binding, const Path& path) {
    if (p_ == end_) return fail_here("");
    const char c = *p_;
    if (c == 'n') {
      if (!scan_literal("null")) return false;
      if (const auto* nested = std::get_if<NestedRecord>(&binding.target)) {
        if (nested->present != nullptr) *nested->present = false;
      }
      return true;
    }
    if (auto* s = std::get_if<std::string*>(&binding.target)) {
      if (c != '"') return mismatch(path, "string");
      std::string_view text;
      bool copied;
      if (!scan_string(*s, text, copied)) return false;
      if (!copied) (*s)->assign(text);
      return true;
    }
    if (auto* v = std::get_if<StringView>(&binding.target)) {
      if (c != '"') return mismatch(path, "string");
      bool copied;
      return scan_string(v->scratch, *v->view, copied);
    }
    if (auto* i = std::get_if<std::int64_t*>(&binding.target)) {
      if (c != '-' && !is_digit(c)) return mismatch(path, "integer");
      return parse_integer(*i, path);
    }
    if (auto* d = std::get_if<double*>(&binding.target)) {
      if (c != '-' && !is_digit(c)) return mismatch(path, "number");
      return parse_double(*d, path);
    }
    if (auto* b = std::get_if<bool*>(&binding.target)) {
      if (c != 't' && c != 'f') return mismatch(path, "boolean");
      if (!scan_literal(c == 't' ? "true" : "false")) return false;
      **b = c == 't';
      return true;
    }
    const auto& nested = std::get<NestedRecord>(binding.target);
    if (c != '{') return mismatch(path, "object");
    if (nested.present != nullptr) {
      // An absent record that appears starts out empty; a present one is decoded into again.
      if (!*nested.present) reset(nested.fields);
      *nested.present = true;
    }
    return parse_object(nested.fields, &path);
  }

  // The object at the opening brace under the current position, into `fields`.
  bool parse_object(std::span<const Binding> fields, const Path* parent) {
    if (++depth_ > kMaxDepth) return fail("nesting too deep");
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return fail_here("looking for beginning of object key string");
      std::string_view key;
      bool copied;
      if (!scan_string(&key_buffer_, key, copied)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return fail_here("after object key");
      ++p_;
      skip_space();
      if (const Binding* binding = find_binding(fields, key)) {
        const Path path{parent, binding->key};
        if (!parse_bound(*binding, path)) return false;
      } else if (!skip_value()) {
        return false;
      }
      skip_space();
      if (p_ == end_) return fail_here("");
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ != '}') return fail_here("after object key:value pair");
      ++p_;
      --depth_;
      return true;
    }
  }

  const char* p_;
  const char* const end_;
  int depth_ = 0;
  std::string error_;
  std::string key_buffer_;
  // One bit per nesting level of skipped containers: set for an object, clear for an array.
  std::uint64_t kinds_[(kMaxDepth + 1) / 64 + 1] = {};
};

}  // namespace

Status decode(std::string_view document, std::span<const Binding> fields) {
  Parser parser(document);
  return parser.run(fields);
}

}  // namespace kestrova::json
