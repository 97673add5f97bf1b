// Fuzz target for the JSON log lines: a message and an attribute's text taken from the input,
// in a scope or not. The line must be one line of at most PIPE_BUF bytes that Boost.JSON reads
// as an object, whose body and attribute give back what went in (each byte that is not valid
// UTF-8 as U+FFFD, the message's one trailing line feed dropped), whole or, when the line
// says it was cut, as a start of it cut before a whole character.
// Boost.JSON compiled into this target alone.
#include <limits.h>

#include <boost/json/src.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/logger.h"
#include "common/utf8.h"

namespace {

namespace json = boost::json;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "logger_fuzz: %s: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

std::string as_utf8(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const std::size_t n = kestrova::utf8::sequence_length(p, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

// `got` is `sent` in UTF-8, or a start of it when the line was cut.
void check_text(std::string_view got, std::string_view sent, bool cut, std::string_view line) {
  const std::string whole = as_utf8(sent);
  if (!cut && got != whole) fail("a text changed", line);
  // Boost.JSON refuses a string that is not UTF-8, so a start that reads back is cut between
  // whole characters.
  if (cut && !std::string_view(whole).starts_with(got)) fail("a cut text is no start", line);
}

std::string captured;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool once = [] {
    kestrova::logger::set_sink([](std::string_view line) { captured.assign(line); });
    kestrova::logger::set_format(kestrova::logger::Format::json);
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The message, then after the first 0xFE the attribute's text.
  const auto split = input.find('\xFE');
  const std::string_view message = input.substr(0, split);
  const std::string_view attribute =
      split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
  kestrova::logger::Context context;
  if ((mode & 1) != 0) context.request_id = attribute;
  const kestrova::logger::Scope scope(context);
  captured.clear();
  kestrova::logger::write("fuzz.cpp", 1, message,
                          (mode & 2) != 0 ? kestrova::logger::Level::warn
                                          : kestrova::logger::level_of(message),
                          {{"url.path", attribute}, {"n", std::int64_t{mode}}});
  const std::string_view line = captured;
  if (line.size() > PIPE_BUF) fail("longer than PIPE_BUF", line);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
    fail("not one line", line);
  }
  json::error_code ec;
  const json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) fail("not a JSON object", line);
  const json::object& o = v.as_object();
  const json::object& a = o.at("attributes").as_object();
  const bool cut = a.contains("kestrova.cut_bytes");
  std::string_view sent = message;
  if (!sent.empty() && sent.back() == '\n') sent.remove_suffix(1);
  check_text(std::string_view(o.at("body").as_string()), sent, cut, line);
  if (!attribute.empty()) {
    check_text(std::string_view(a.at("url.path").as_string()), attribute, cut, line);
    if ((mode & 1) != 0) {
      check_text(std::string_view(a.at("kestrova.request_id").as_string()), attribute, cut, line);
    }
  } else if (a.contains("url.path")) {
    fail("an empty text was written", line);
  }
  return 0;
}
