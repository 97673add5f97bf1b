// Builds message texts from printf-like format texts, the way the service's log lines and
// error messages are written:
//   %s   a string                      %d    a decimal integer
//   %v   the value in its plain form   %+v   the value with its field names
//   %.Nf a fixed-point number, rounded to N decimals        %%  a percent sign
// A %v of a Duration prints its compact form (1m30s), of an Error its message, of a list of
// strings "[a b c]". Pure; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/duration.h"
#include "common/result.h"

namespace kestrova {

// One argument of a format text, reduced to what the verbs need.
class FormatArg {
 public:
  enum class Kind { Text, Integer, Floating };

  FormatArg(std::string_view text) : kind_(Kind::Text), text_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::Text), text_(text) {}
  FormatArg(const char* text) : kind_(Kind::Text), text_(text) {}
  FormatArg(const Error& error) : kind_(Kind::Text), text_(error.message) {}
  FormatArg(Duration duration);
  FormatArg(const std::vector<std::string>& list);
  FormatArg(bool value) : kind_(Kind::Text), text_(value ? "true" : "false") {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  FormatArg(I value) : kind_(Kind::Integer), integer_(static_cast<std::int64_t>(value)) {
    text_ = std::to_string(integer_);
  }
  FormatArg(double value);

  // A value whose %+v differs from its %v (records printed with their field names).
  static FormatArg with_fields(std::string plain, std::string with_names) {
    FormatArg arg{std::string_view(plain)};
    arg.fields_text_ = std::move(with_names);
    return arg;
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::string& fields_text() const { return fields_text_.empty() ? text_ : fields_text_; }
  std::int64_t integer() const { return integer_; }
  double floating() const { return floating_; }

 private:
  Kind kind_;
  std::string text_;
  std::string fields_text_;
  std::int64_t integer_ = 0;
  double floating_ = 0;
};

std::string format_args(std::string_view format, const FormatArg* args, std::size_t count);

template <class... Args>
std::string format(std::string_view text, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return format_args(text, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return format_args(text, list, sizeof...(Args));
  }
}

}  // namespace kestrova
