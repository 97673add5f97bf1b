// The JSON reader's binder: it matches object keys to the caller's bindings and stores each
// value into its field, on top of the scanner in json_lexer.h.
#include "common/json_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "common/json_lexer.h"

namespace kestrova::json {

namespace {

using detail::is_digit;
using detail::Lexer;
using detail::type_of_value;

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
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
    } else if (auto* records = std::get_if<RecordArray>(&binding.target)) {
      records->sink->clear();
      if (records->cut != nullptr) *records->cut = false;
    } else if (auto* strings = std::get_if<StringArray>(&binding.target)) {
      strings->items->clear();
      if (strings->cut != nullptr) *strings->cut = false;
    } else if (auto* any = std::get_if<AnyValue>(&binding.target)) {
      *any->type = {};
      any->text->clear();
      *any->raw = {};
    } else if (auto* either = std::get_if<StringOrRecord>(&binding.target)) {
      either->text->clear();
      reset(either->fields);
      *either->is_record = false;
      *either->raw = {};
    }
  }
}

// The key path of a bound field, for error texts ("usage.text_words", "words[2].word").
struct Path {
  static constexpr std::size_t kNoIndex = std::numeric_limits<std::size_t>::max();

  const Path* parent;
  std::string_view key;
  std::size_t index = kNoIndex;  // set for an array element, which has no key
};

void append_path(std::string& text, const Path& path) {
  // Bindings nest only as deep as the records they describe, so the recursion stays shallow.
  if (path.parent != nullptr) append_path(text, *path.parent);
  if (path.index != Path::kNoIndex) {
    text += '[';
    text += std::to_string(path.index);
    text += ']';
    return;
  }
  if (path.parent != nullptr) text += '.';
  text += path.key;
}

std::string path_text(const Path& path) {
  std::string text;
  append_path(text, path);
  return text;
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

class Binder {
 public:
  explicit Binder(std::string_view document) : document_(document), lex_(document) {}

  Status run(std::span<const Binding> fields) {
    lex_.skip_space();
    bool ok;
    if (lex_.at_end()) {
      ok = lex_.fail_here("");
    } else if (lex_.peek() == '{') {
      ok = parse_object(fields, nullptr);
    } else if (lex_.peek() == 'n') {
      ok = lex_.scan_literal("null");
    } else {
      // The whole value is checked first, so that a malformed document reports its syntax.
      const char* type = type_of_value(lex_.peek());
      ok = lex_.skip_value();
      if (ok) {
        lex_.skip_space();
        ok = !lex_.at_end() ? lex_.fail_here("after top-level value")
                            : lex_.fail(std::string("cannot decode ") + type +
                                        ", the document must be an object");
      }
    }
    if (ok) {
      lex_.skip_space();
      if (!lex_.at_end()) ok = lex_.fail_here("after top-level value");
    }
    if (!ok) return make_error(lex_.take_error());
    return {};
  }

 private:
  bool mismatch(const Path& path, const char* field_type) {
    const char* type = type_of_value(lex_.peek());
    if (type == nullptr) return lex_.fail_here("looking for beginning of value");
    return lex_.fail(std::string("cannot decode ") + type + " into field \"" + path_text(path) +
                     "\" of type " + field_type);
  }

  bool parse_integer(std::int64_t* target, const Path& path) {
    const auto token = lex_.scan_number();
    if (!token) return false;
    if (!token->integer) {
      return lex_.fail("integer field \"" + path_text(path) + "\" takes an integer, got " +
                       excerpt(token->begin, token->end));
    }
    std::int64_t value;
    const auto result = std::from_chars(token->begin, token->end, value);
    if (result.ec != std::errc() || result.ptr != token->end) {
      return lex_.fail("number " + excerpt(token->begin, token->end) +
                       " out of range for field \"" + path_text(path) + "\"");
    }
    *target = value;
    return true;
  }

  bool parse_double(double* target, const Path& path) {
    const auto token = lex_.scan_number();
    if (!token) return false;
    double value;
    const auto result = std::from_chars(token->begin, token->end, value);
    if (result.ec == std::errc::result_out_of_range && underflows(token->begin, token->end)) {
      value = *token->begin == '-' ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != token->end) {
      return lex_.fail("number " + excerpt(token->begin, token->end) +
                       " out of range for field \"" + path_text(path) + "\"");
    }
    *target = value;
    return true;
  }

  // The string literal at the current position into `target`, through its own buffer.
  bool parse_string(std::string* target) {
    std::string_view text;
    bool copied;
    if (!lex_.scan_string(target, text, copied)) return false;
    if (!copied) target->assign(text);
    return true;
  }

  bool parse_any(const AnyValue& any) {
    const char* type = type_of_value(lex_.peek());
    if (type == nullptr) return lex_.fail_here("looking for beginning of value");
    const std::size_t begin = lex_.offset();
    const bool read =
        std::string_view(type) == "string" ? parse_string(any.text) : lex_.skip_value();
    if (!read) return false;
    *any.type = type;
    *any.raw = document_.substr(begin, lex_.offset() - begin);
    return true;
  }

  // The string or object under the current position; any other start is the caller's to refuse.
  bool parse_string_or_record(const StringOrRecord& either, const Path& path) {
    const bool record = lex_.peek() == '{';
    const std::size_t begin = lex_.offset();
    either.text->clear();
    reset(either.fields);
    if (!(record ? parse_object(either.fields, &path) : parse_string(either.text))) return false;
    *either.is_record = record;
    *either.raw = document_.substr(begin, lex_.offset() - begin);
    return true;
  }

  // The array at the opening bracket under the current position. `element` reads the element
  // at the current position as the array's `index`th, told whether it is kept.
  template <class ReadElement>
  bool parse_array(const Path& path, std::size_t max_count, bool* cut, ReadElement element) {
    if (!lex_.descend()) return false;
    lex_.advance();
    lex_.skip_space();
    bool dropped = false;
    const bool read = lex_.elements([&](std::size_t index) {
      const bool keep = index < max_count;
      dropped = dropped || !keep;
      return element(Path{&path, {}, index}, keep);
    });
    if (!read) return false;
    lex_.ascend();
    if (cut != nullptr) *cut = dropped;
    return true;
  }

  bool parse_records(const RecordArray& array, const Path& path) {
    array.sink->clear();
    return parse_array(path, array.max_count, array.cut, [&](const Path& at, bool keep) {
      const char c = lex_.peek();
      if (c == 'n') {
        if (!lex_.scan_literal("null")) return false;
        if (keep) static_cast<void>(array.sink->append());
        return true;
      }
      if (c != '{') return mismatch(at, "object");
      return keep ? parse_object(array.sink->append(), &at) : lex_.skip_value();
    });
  }

  bool parse_strings(const StringArray& array, const Path& path) {
    array.items->clear();
    return parse_array(path, array.max_count, array.cut, [&](const Path& at, bool keep) {
      const char c = lex_.peek();
      if (c == 'n') {
        if (!lex_.scan_literal("null")) return false;
        if (keep) array.items->emplace_back();
        return true;
      }
      if (c != '"') return mismatch(at, "string");
      if (!keep) return lex_.skip_value();
      return parse_string(&array.items->emplace_back());
    });
  }

  bool parse_bound(const Binding& binding, const Path& path) {
    if (lex_.at_end()) return lex_.fail_here("");
    const char c = lex_.peek();
    if (c == 'n') {
      if (!lex_.scan_literal("null")) return false;
      if (const auto* nested = std::get_if<NestedRecord>(&binding.target)) {
        if (nested->present != nullptr) *nested->present = false;
      }
      return true;
    }
    if (auto* s = std::get_if<std::string*>(&binding.target)) {
      if (c != '"') return mismatch(path, "string");
      return parse_string(*s);
    }
    if (auto* any = std::get_if<AnyValue>(&binding.target)) return parse_any(*any);
    if (auto* either = std::get_if<StringOrRecord>(&binding.target)) {
      if (c != '"' && c != '{') return mismatch(path, "string or object");
      return parse_string_or_record(*either, path);
    }
    if (auto* v = std::get_if<StringView>(&binding.target)) {
      if (c != '"') return mismatch(path, "string");
      bool copied;
      return lex_.scan_string(v->scratch, *v->view, copied);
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
      if (!lex_.scan_literal(c == 't' ? "true" : "false")) return false;
      **b = c == 't';
      return true;
    }
    if (const auto* nested = std::get_if<NestedRecord>(&binding.target)) {
      if (c != '{') return mismatch(path, "object");
      if (nested->present != nullptr) {
        // An absent record that appears starts out empty; a present one is decoded into again.
        if (!*nested->present) reset(nested->fields);
        *nested->present = true;
      }
      return parse_object(nested->fields, &path);
    }
    if (c != '[') return mismatch(path, "array");
    if (const auto* records = std::get_if<RecordArray>(&binding.target)) {
      return parse_records(*records, path);
    }
    return parse_strings(std::get<StringArray>(binding.target), path);
  }

  // The object at the opening brace under the current position, into `fields`.
  bool parse_object(std::span<const Binding> fields, const Path* parent) {
    if (!lex_.descend()) return false;
    lex_.advance();
    lex_.skip_space();
    if (lex_.take('}')) {
      lex_.ascend();
      return true;
    }
    for (;;) {
      if (lex_.at_end() || lex_.peek() != '"') {
        return lex_.fail_here("looking for beginning of object key string");
      }
      std::string_view key;
      bool copied;
      if (!lex_.scan_string(&key_buffer_, key, copied)) return false;
      lex_.skip_space();
      if (!lex_.take(':')) return lex_.fail_here("after object key");
      lex_.skip_space();
      if (const Binding* binding = find_binding(fields, key)) {
        const Path path{parent, binding->key};
        if (!parse_bound(*binding, path)) return false;
      } else if (!lex_.skip_value()) {
        return false;
      }
      lex_.skip_space();
      if (lex_.at_end()) return lex_.fail_here("");
      if (lex_.take(',')) {
        lex_.skip_space();
        continue;
      }
      if (!lex_.take('}')) return lex_.fail_here("after object key:value pair");
      lex_.ascend();
      return true;
    }
  }

  std::string_view document_;
  Lexer lex_;
  // Keys that escapes or replacements changed are decoded here, reused from key to key.
  std::string key_buffer_;
};

}  // namespace

Status decode(std::string_view document, std::span<const Binding> fields) {
  Binder binder(document);
  return binder.run(fields);
}

}  // namespace kestrova::json
