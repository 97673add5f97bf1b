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
//   signed 64-bit range; a number field (double) takes any number literal, and one whose
//   magnitude is beyond the largest double is an error (one nearer zero than any double
//   reads as zero);
// - an array field keeps at most a caller-given count of elements and says when it cut some;
// - strings may hold invalid UTF-8, which reads as U+FFFD; an escaped lone surrogate reads as
//   U+FFFD;
// - nesting deeper than kMaxDepth is an error, never a stack overflow.
// Pure but for the calls into a caller's RecordSink; safe from any thread. The document is read
// in place, without copying it. Any unit may call it; the scanner under it (json_lexer.h) is
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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

// A field whose value may be of any type, for the caller to judge: `type` names the JSON type
// it carried ("string", "number", "object", "array" or "boolean"), a string is decoded into
// `text`, and `raw` is the value as the document spells it (checked, not decoded), so that an
// object can be decoded again with bindings of its own. Null leaves all three untouched.
struct AnyValue {
  std::string_view* type;
  std::string* text;
  std::string_view* raw;
};

// A field that the document may spell as a string or as an object, such as a text that a
// newer sender gives with details: a string is decoded into `text`, an object into `fields`.
// Either first gives `text` and `fields` their empty values (as a freshly made record has), so
// that a repeated key leaves nothing of the value before it; `is_record` says which type the
// value had, and `raw` is the value as the document spells it (checked, not decoded). Null
// leaves all of them untouched; a value of any other type is an error.
struct StringOrRecord {
  std::string* text;
  std::span<const Binding> fields;
  bool* is_record;
  std::string_view* raw;
};

// The caller's container for the elements of an array of records; RecordList below is one
// for a std::vector.
class RecordSink {
 public:
  // Drops every element: an array replaces what an earlier one left.
  virtual void clear() = 0;
  // Appends a freshly made element and returns the bindings of its fields, which the reader
  // uses until its next call.
  virtual std::span<const Binding> append() = 0;

 protected:
  ~RecordSink() = default;
};

// An array whose elements are objects, each decoded into a freshly made element of `sink`
// with the usual rules (a field whose key is absent or null keeps the element's initial
// value; a null element is kept as made). An array replaces the elements before it; null
// leaves them, and `cut`, untouched.
// At most `max_count` elements are kept, null ones included, which bounds the container. Those
// after them are still checked (an object or null, and valid JSON) but not decoded nor stored:
// the cut is no error, so that the caller keeps the first `max_count`; `cut` tells whether
// elements were dropped (true) or all were kept (false).
struct RecordArray {
  RecordSink* sink;
  std::size_t max_count;
  bool* cut;  // may be null
};

// An array of strings, as RecordArray (a null element reads as an empty string).
struct StringArray {
  std::vector<std::string>* items;
  std::size_t max_count;
  bool* cut;  // may be null
};

struct Binding {
  std::string_view key;  // ASCII, as the record spells it, e.g. "is_final"
  std::variant<std::string*, StringView, std::int64_t*, double*, bool*, NestedRecord, RecordArray,
               StringArray, AnyValue, StringOrRecord>
      target;
};

// A RecordSink that appends value-initialized elements to a std::vector. `bind` gives the
// bindings of one element's fields as a std::array<Binding, N> (or any other container of
// Binding that a span views); they may hold any target but a RecordArray, as a RecordList
// serves one container, not one per element. The bindings made by array() hold this object's
// address: keep it in place, alive while decoding.
template <class Element, class Bind>
class RecordList final : public RecordSink {
 public:
  RecordList(std::vector<Element>& items, Bind bind) : items_(&items), bind_(std::move(bind)) {}
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;
  ~RecordList() = default;

  RecordArray array(std::size_t max_count, bool* cut) { return {this, max_count, cut}; }

  void clear() override { items_->clear(); }
  std::span<const Binding> append() override {
    fields_ = bind_(items_->emplace_back());
    return fields_;
  }

 private:
  using Fields = std::invoke_result_t<Bind&, Element&>;
  static_assert(std::is_convertible_v<const Fields&, std::span<const Binding>>,
                "bind must give a container of Binding, such as std::array<Binding, N>");

  std::vector<Element>* items_;
  Bind bind_;
  Fields fields_{};
};

// On failure the fields may be partly written: decode into a fresh record and drop it then.
[[nodiscard]] Status decode(std::string_view document, std::span<const Binding> fields);

}  // namespace kestrova::json
