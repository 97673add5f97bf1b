/*
 * Turns a Value tree into JSON text by appending to one string. write() starts a recursion in
 * which write_value picks the ValueWriter overload for the type held, and arrays and objects call
 * write_value again for their elements. Strings and numbers go through append_string and
 * append_number, which also work on their own. Text is copied in runs broken where a byte needs an
 * escape or a replacement, and finite doubles are laid out from their shortest scientific digits.
 */
#include "common/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/json_text.h"

namespace kestrova::json {

namespace {

// Bytes that end a run of text copied as is: everything below U+0020, the two characters
// JSON itself escapes, the three HTML-sensitive ones, and every non-ASCII byte (checked for
// valid UTF-8 and for U+2028/U+2029).
constexpr std::array<bool, 256> make_special_table() {
  std::array<bool, 256> table{};
  for (int i = 0; i < 0x20; ++i) table[static_cast<std::size_t>(i)] = true;
  for (int i = 0x80; i < 0x100; ++i) table[static_cast<std::size_t>(i)] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) table[c] = true;
  return table;
}

constexpr std::array<bool, 256> kSpecial = make_special_table();

// Must flag the same bytes as kSpecial: append_string uses this mask while eight bytes remain and
// the table for the rest, so a byte known to just one of them would be escaped or not depending on
// its position. The lowest flag of the union is the lowest of one of the tests, and therefore
// exact.
inline std::uint64_t special_mask(std::uint64_t word) {
  using namespace detail;
  return bytes_equal(word, '"') | bytes_equal(word, '\\') | bytes_equal(word, '<') |
         bytes_equal(word, '>') | bytes_equal(word, '&') | bytes_below_0x20(word) |
         bytes_from_0x80(word);
}

constexpr char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, unsigned code) {
  const char escape[6] = {'\\',
                          'u',
                          kHex[(code >> 12) & 0xF],
                          kHex[(code >> 8) & 0xF],
                          kHex[(code >> 4) & 0xF],
                          kHex[code & 0xF]};
  out.append(escape, sizeof escape);
}

void write_value(std::string& out, const Value& value);

struct ValueWriter {
  std::string& out;

  void operator()(std::nullptr_t) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::int64_t i) const {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, result.ptr);
  }
  void operator()(double d) const { append_number(out, d); }
  void operator()(const std::string& s) const { append_string(out, s); }
  void operator()(const Array& array) const {
    out += '[';
    bool first = true;
    for (const auto& element : array) {
      if (!first) out += ',';
      first = false;
      write_value(out, element);
    }
    out += ']';
  }
  void operator()(const Object& object) const {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : object) {
      if (!first) out += ',';
      first = false;
      append_string(out, key);
      out += ':';
      write_value(out, element);
    }
    out += '}';
  }
};

void write_value(std::string& out, const Value& value) {
  std::visit(ValueWriter{out}, value.storage());
}

}  // namespace

std::string write(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// The bytes from `run` to `p` are checked but not yet copied; what precedes `run` is already in
// `out`. For a<b, the '<' flushes "a", the escape follows, and `run` restarts at "b".
void append_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;
  while (p != end) {
    // A word load reads eight bytes, so it is allowed only while that many remain.
    if (end - p >= 8) {
      const std::uint64_t mask = special_mask(detail::load_word(reinterpret_cast<const char*>(p)));
      if (mask == 0) {
        p += 8;
        continue;
      }
      p += detail::first_flagged(mask);
    } else if (!kSpecial[*p]) {
      ++p;
      continue;
    }
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t length = utf8::sequence_length(p, end);
      // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript source.
      const bool line_separator =
          length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      // A valid sequence stays in the pending run: `p` moves on and `run` does not.
      if (length != 0 && !line_separator) {
        p += length;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (line_separator) {
        append_unicode_escape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
        p += 3;
      } else {
        out += "\\ufffd";
        // Steps over a single byte, so the next one is judged afresh: the bytes FF FE give two
        // replacements.
        ++p;
      }
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // other control characters and < > &
        append_unicode_escape(out, c);
        break;
    }
    ++p;
    run = p;
  }
  // Flushes the text after the last escape, or the whole text if nothing needed one.
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out += '"';
}

void append_number(std::string& out, double number) {
  // Has to come first, since std::to_chars would spell these as inf or nan.
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits come from the scientific form "d.ddde±XX"; std::to_chars
  // in fixed form would print every exact digit of large whole numbers instead of padding the
  // shortest digits with zeros.
  char sci[40];
  const auto result = std::to_chars(sci, sci + sizeof sci, number, std::chars_format::scientific);
  auto length = static_cast<std::size_t>(result.ptr - sci);
  const double magnitude = std::fabs(number);
  // Zero is kept out of the exponent form, although it is below 1e-6; it takes the path below and
  // prints as 0, or -0 when negative.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    // Single-digit negative exponents lose their leading zero: 1e-07 becomes 1e-7.
    if (length >= 4 && sci[length - 4] == 'e' && sci[length - 3] == '-' && sci[length - 2] == '0') {
      sci[length - 2] = sci[length - 1];
      --length;
    }
    out.append(sci, length);
    return;
  }
  const std::string_view text(sci, length);
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // std::from_chars accepts a minus sign but not a plus, so a '+' is skipped.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + length,
                  exponent);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // Digits d1 d2 ... dn stand for 0.d1d2...dn times 10^point.
  char digits[24];
  // A double's shortest form has at most 17 significant digits, which fit in `digits`.
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  const int point = exponent + 1;
  const int n = static_cast<int>(count);
  // 0.00015 is 1.5e-04: digits 15 and point -3, so three zeros go between "0." and "15".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, count);
    return;
  }
  // 1500 is 1.5e+03: digits 15 and point 4, so two zeros are added. With point equal to n, none
  // are.
  if (point >= n) {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(point - n), '0');
    return;
  }
  // The point falls inside the digits: 1234.5 has digits 12345 and point 4.
  out.append(digits, static_cast<std::size_t>(point));
  out += '.';
  out.append(digits + point, static_cast<std::size_t>(n - point));
}

}  // namespace kestrova::json
