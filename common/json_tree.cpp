// The tree reader: a recursive descent over the JSON reader's scanner, bounded in depth.
#include "common/json_tree.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "common/json_lexer.h"

namespace kestrova::json {

namespace {

using detail::Lexer;

// Every method that returns false hands the failure straight up to run(), which is the one place
// that turns the scanner's error into a message. An instance serves one document, as run() uses up
// its scanner.
class TreeReader {
 public:
  explicit TreeReader(std::string_view document) : lex_(document) {}

  Result<Value> run() {
    lex_.skip_space();
    Value value;
    bool ok = read(value, 0);
    if (ok) {
      lex_.skip_space();
      if (!lex_.at_end()) ok = lex_.fail_here("after top-level value");
    }
    if (!ok)
      return make_error("at byte " + std::to_string(lex_.offset()) + ": " + lex_.take_error());
    return value;
  }

 private:
  // White space before the value must already be skipped, as the first byte picks the type.
  // `depth` counts the containers around the value: in [[1]] the outer array is read at 0, the
  // inner one at 1 and the number at 2.
  bool read(Value& out, int depth) {
    if (lex_.at_end()) return lex_.fail_here("");
    switch (lex_.peek()) {
      case '{':
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = Value(std::move(text));
        return true;
      }
      case 't':
        if (!lex_.scan_literal("true")) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!lex_.scan_literal("false")) return false;
        out = Value(false);
        return true;
      case 'n':
        if (!lex_.scan_literal("null")) return false;
        out = Value(nullptr);
        return true;
      default:
        if (lex_.peek() != '-' && !detail::is_digit(lex_.peek())) {
          return lex_.fail_here("looking for beginning of value");
        }
        return read_number(out);
    }
  }

  // The scanner gives a view, so `out` takes its own copy before the shared buffer_ serves another
  // string.
  bool read_string(std::string& out) {
    std::string_view text;
    bool copied;
    if (!lex_.scan_string(&buffer_, text, copied)) return false;
    out.assign(text);
    return true;
  }

  bool read_number(Value& out) {
    const auto token = lex_.scan_number();
    if (!token) return false;
    // An integer literal too large for 64 bits falls through to the double below:
    // 9223372036854775807 stays an integer, 9223372036854775808 becomes a double.
    if (token->integer) {
      std::int64_t integer;
      const auto result = std::from_chars(token->begin, token->end, integer);
      if (result.ec == std::errc() && result.ptr == token->end) {
        out = Value(integer);
        return true;
      }
    }
    double number;
    const auto result = std::from_chars(token->begin, token->end, number);
    if (result.ec != std::errc() || result.ptr != token->end)
      return lex_.fail("number out of range");
    out = Value(number);
    return true;
  }

  // Steps past the opening bracket and the space after it. The check comes before any further
  // recursion and so bounds the stack: 64 nested containers pass, the 65th fails.
  bool enter(int depth) {
    if (depth > kMaxTreeDepth) return lex_.fail("nesting too deep");
    lex_.advance();
    lex_.skip_space();
    return true;
  }

  bool read_array(Value& out, int depth) {
    if (!enter(depth)) return false;
    Array array;
    // The reference to the new element stays valid during the nested read, which grows only arrays
    // of its own.
    if (!lex_.elements([&](std::size_t) { return read(array.emplace_back(), depth); })) {
      return false;
    }
    out = Value(std::move(array));
    return true;
  }

  bool read_object(Value& out, int depth) {
    if (!enter(depth)) return false;
    Object object;
    // An immediate '}' is accepted only here. After a comma the loop insists on a quote, so
    // {"a":1,} fails.
    if (!lex_.take('}')) {
      for (;;) {
        if (lex_.at_end() || lex_.peek() != '"') {
          return lex_.fail_here("looking for beginning of object key string");
        }
        std::string key;
        if (!read_string(key)) return false;
        lex_.skip_space();
        if (!lex_.take(':')) return lex_.fail_here("after object key");
        lex_.skip_space();
        Value member;
        if (!read(member, depth)) return false;
        // Replaces the value of a repeated key, so {"a":1,"a":2} gives 2; a plain insert would
        // keep 1.
        object.insert_or_assign(std::move(key), std::move(member));
        lex_.skip_space();
        if (lex_.take(',')) {
          lex_.skip_space();
          continue;
        }
        if (!lex_.take('}')) return lex_.fail_here("after object key:value pair");
        break;
      }
    }
    out = Value(std::move(object));
    return true;
  }

  Lexer lex_;
  std::string buffer_;
};

}  // namespace

// The tree owns its strings, so `document` need not outlive the call.
Result<Value> parse_tree(std::string_view document) {
  return TreeReader(document).run();
}

}  // namespace kestrova::json
