// JSON writing with the service's conventions: compact, object keys in ascending byte order at
// every level, <, > and & written as \u003c \u003e \u0026, U+2028/U+2029 escaped, control
// characters escaped, bytes that are not valid UTF-8 written as \ufffd, integers in plain
// decimal, other numbers in the shortest form that reads back as the same double (no exponent
// from 1e-6 up to 1e21, no decimal point for whole values). Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::json {

class Value;
using Array = std::vector<Value>;
// std::map orders std::string keys bytewise (char_traits<char> compares as unsigned char).
using Object = std::map<std::string, Value>;

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object>;

  Value() : storage_(nullptr) {}
  Value(std::nullptr_t) : storage_(nullptr) {}
  Value(bool b) : storage_(b) {}
  Value(int i) : storage_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : storage_(i) {}
  Value(double d) : storage_(d) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(Array a) : storage_(std::move(a)) {}
  Value(Object o) : storage_(std::move(o)) {}

  const Storage& storage() const { return storage_; }

 private:
  Storage storage_;
};

// The compact text of `value`, without a trailing line feed.
std::string write(const Value& value);

// Appends the quoted, escaped form of `text` to `out`.
void append_string(std::string& out, std::string_view text);

// Appends the shortest round-trip form of `number` (see above). NaN and infinities, which JSON
// cannot carry, are written as null.
void append_number(std::string& out, double number);

}  // namespace kestrova::json
