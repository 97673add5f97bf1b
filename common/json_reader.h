// Decodes one JSON document into a record described by a list of field bindings, with the
// service's conventions:
// - exactly one value, surrounding white space allowed, anything after it an error;
// - the top-level value is an object, or null (which leaves the record untouched);
// - keys match the binding names case-insensitively (Unicode simple case folding: the long s
//   U+017F matches "s", the Kelvin sign U+212A matches "k"); a repeated key: the last one wins;
// - keys without a binding are skipped, but their values must still be valid JSON;
// - null leaves a field untouched; a value of another JSON type than the field's is an error,
//   also for fields the caller never uses;
// - an integer field takes only an integer literal (no fraction, no exponent) within the
//   signed 64-bit range;
// - strings may hold invalid UTF-8, which reads as U+FFFD; an escaped lone surrogate reads as
//   U+FFFD;
// - nesting deeper than kMaxDepth is an error, never a stack overflow.
// Pure; safe from any thread. The document is read in place, without copying it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace kestrova::json {

inline constexpr int kMaxDepth = 10000;

struct Binding;

// A field that holds a nested record: `present` is set true when the key carries an object,
// false when it carries null. An object arriving while the record is absent first gives the
// nested fields their empty values (as a freshly made record would have); a further object for
// a present record decodes into it again. With `present` null, objects decode into the fields.
struct NestedRecord {
  bool* present;
  std::span<const Binding> fields;
};

// A string field read without a copy: `view` points into the document when the literal's
// text is its raw bytes, else into `scratch`, which then holds the decoded text. Valid while
// both the document and `scratch` are.
struct StringView {
  std::string_view* view;
  std::string* scratch;
};

struct Binding {
  std::string_view key;  // ASCII, as the record spells it, e.g. "is_final"
  std::variant<std::string*, StringView, std::int64_t*, double*, bool*, NestedRecord> target;
};

// On failure the fields may be partly written: decode into a fresh record and drop it then.
[[nodiscard]] Status decode(std::string_view document, std::span<const Binding> fields);

}  // namespace kestrova::json
