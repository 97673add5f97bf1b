// The scanner under the JSON reader (internal to json_reader.cpp): it walks a document in
// place, checking and passing over strings with their escapes, numbers, literals and nested
// values, counts the nesting against kMaxDepth and holds the text of the error that stops it.
// Single-threaded: one Lexer per decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_reader.h"

namespace kestrova::json::detail {

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The JSON type that a value starting with `c` has, or null for no valid start.
const char* type_of_value(char c);

struct NumberToken {
  const char* begin;
  const char* end;
  bool integer;  // no fraction and no exponent
};

// Every scanning method returns false on failure, with the error set; the caller then stops
// and returns it. The small steps are inline: the binder takes them for every key and value.
class Lexer {
 public:
  explicit Lexer(std::string_view document)
      : begin_(document.data()), p_(document.data()), end_(document.data() + document.size()) {}

  // The byte offset of the current position from the start of the document (where an error
  // stopped the scanning).
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  bool at_end() const { return p_ == end_; }
  // The byte at the current position; only when not at the end.
  char peek() const { return *p_; }
  void advance() { ++p_; }
  // Passes over `c` if it is the byte at the current position.
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  // An invalid character at the current position in the given context, or the end of input.
  bool fail_here(const char* context);

  // The elements of an array whose '[' and the white space after it have been taken, up to
  // and including its ']': `each(index)` reads the element at the current position.
  template <class Each>
  bool elements(Each each) {
    if (take(']')) return true;
    for (std::size_t index = 0;; ++index) {
      if (at_end()) return fail_here("");
      if (!each(index)) return false;
      skip_space();
      if (take(',')) {
        skip_space();
        continue;
      }
      if (!take(']')) return fail_here("after array element");
      return true;
    }
  }
  std::string take_error() { return std::move(error_); }

  // One more level of a container that the binder reads; ascend() when it closes.
  bool descend() {
    if (++depth_ > kMaxDepth) return fail("nesting too deep");
    return true;
  }
  void ascend() { --depth_; }

  // The literal `word` ("null", "true" or "false") at the current position.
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
  std::optional<NumberToken> scan_number();

  // The string literal at the opening quote under the current position. With `buffer` null it
  // is only checked. Otherwise `text` is its decoded text: a view into the document when that
  // text is the raw bytes (`copied` false), else the contents of `buffer`, rebuilt from empty.
  bool scan_string(std::string* buffer, std::string_view& text, bool& copied);

  // Checks and passes over one value of any type, without recursion.
  bool skip_value();

 private:
  // Defined in json_lexer.cpp, their one caller; inline, so that GCC folds them into the
  // scanning loops there as it does with internal functions.
  inline std::optional<NumberToken> fail_number(const char* context);
  inline bool skip_string();
  inline bool enter(bool object);
  inline bool in_object() const;
  inline bool skip_member_key();

  const char* const begin_;
  const char* p_;
  const char* const end_;
  int depth_ = 0;
  std::string error_;
  // One bit per nesting level of skipped containers: set for an object, clear for an array.
  std::uint64_t kinds_[(kMaxDepth + 1) / 64 + 1] = {};
};

}  // namespace kestrova::json::detail
