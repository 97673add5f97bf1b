// Fuzz target for the documents the service writes: the health report and the two error
// replies, with figures and texts taken from the input. What the writer wrote is read back
// with Boost.JSON (and the health figures also with the service's own reader) and must give
// back what went in: texts with each byte that is not valid UTF-8 turned into U+FFFD, numbers
// exactly. The text must be compact, keys in ascending byte order at every level, no raw <, >,
// & or U+2028/U+2029, and one line feed at the end.
// Boost.JSON compiled into this target alone.
#include <boost/json/src.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/rfc3339.h"
#include "observability/health.h"
#include "server/replies.h"
#include "tests/support/fake_exchange.h"

namespace {

namespace json = boost::json;

// The text is a view without a closing zero byte, so its length goes in as the precision. The
// abort is what makes libFuzzer report the input.
[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "documents_fuzz: %s: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// Each byte that does not start a valid, shortest-form UTF-8 sequence becomes U+FFFD.
std::string as_utf8(std::string_view s) {
  // After a bad sequence the scan moves on by one byte, not by the sequence's length. E2 82 41
  // therefore gives U+FFFD twice and then "A": E2 lacks its third byte, 82 cannot lead, and 41 is
  // plain ASCII.
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (lead < 0x80) {
      out += s[i++];
      continue;
    }
    // C0 and C1 are let through as leads here and fall to the shortest-form test below: C0 A0
    // decodes to 0x20, which is less than 0x80, so each of its two bytes is replaced.
    if (lead >= 0xC0 && lead < 0xE0) n = 2, c = lead & 0x1F, min = 0x80;
    if (lead >= 0xE0 && lead < 0xF0) n = 3, c = lead & 0x0F, min = 0x800;
    if (lead >= 0xF0 && lead < 0xF8) n = 4, c = lead & 0x07, min = 0x10000;
    // The length is tested before the loop, so s[i + k] stays inside the text when a sequence is
    // cut off at the end. A byte that cannot lead leaves n at 0.
    bool valid = n > 0 && s.size() - i >= n;
    for (std::size_t k = 1; valid && k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      valid = (b & 0xC0) == 0x80;
      c = c << 6 | (b & 0x3F);
    }
    // Surrogates have the right bit pattern but are not valid UTF-8: ED A0 80 decodes to 0xD800
    // and becomes three U+FFFD.
    valid = valid && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    if (valid) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Compact, and nothing raw that must be escaped.
void check_text(std::string_view doc) {
  // Follows only the quotes and backslashes, enough to tell the inside of a string from the
  // outside; whether the text is JSON at all is left to the parser that read_back calls
  // afterwards.
  bool in_string = false;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (c == '<' || c == '>' || c == '&') fail("a raw <, > or &", doc);
    // Each of these characters is three bytes in UTF-8. substr shortens itself near the end of the
    // text, so no bounds test is needed.
    if (doc.substr(i, 3) == "\xE2\x80\xA8" || doc.substr(i, 3) == "\xE2\x80\xA9") {
      fail("a raw U+2028 or U+2029", doc);
    }
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        fail("a raw control character", doc);
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      fail("white space outside strings", doc);
    }
  }
}

// Removes exactly one line feed before the checks, so a second one at the end is refused by
// check_text as white space outside strings.
json::value read_back(std::string_view text) {
  if (text.empty() || text.back() != '\n') fail("no line feed at the end", text);
  const std::string_view doc = text.substr(0, text.size() - 1);
  check_text(doc);
  json::parse_options options;
  options.max_depth = 64;
  // With an error code the parser reports a failure instead of throwing, so the document can be
  // printed before the abort.
  boost::system::error_code ec;
  json::value value = json::parse(doc, ec, {}, options);
  if (ec) fail("Boost.JSON cannot read the document", doc);
  return value;
}

// The object's keys, in order, must be exactly `keys` (given in ascending byte order).
const json::object& object_with(const json::value& value, std::vector<std::string_view> keys,
                                std::string_view doc) {
  // The result refers into `value`, which must outlive it; the callers keep the parsed document in
  // a local for that reason.
  if (!value.is_object()) fail("not an object", doc);
  const json::object& object = value.get_object();
  // Boost.JSON objects iterate in the order of insertion, so this list shows the order in the
  // text. Comparing whole lists finds missing, extra and misplaced keys at once.
  std::vector<std::string_view> seen;
  for (const auto& member : object) seen.emplace_back(member.key());
  if (seen != keys) fail("other keys or another order", doc);
  return object;
}

// `expected` is compared byte for byte with the unescaped text, so a text from the input must go
// through as_utf8 first. Call object_with before this, since at() throws for a missing key.
void expect_string(const json::object& o, std::string_view key, std::string_view expected,
                   std::string_view doc) {
  const json::value& v = o.at(key);
  if (!v.is_string() || std::string_view(v.get_string()) != expected) fail("a wrong text", doc);
}

void expect_integer(const json::object& o, std::string_view key, std::int64_t expected,
                    std::string_view doc) {
  const json::value& v = o.at(key);
  if (!v.is_int64() || v.get_int64() != expected) fail("a wrong integer", doc);
}

void expect_bool(const json::object& o, std::string_view key, bool expected, std::string_view doc) {
  const json::value& v = o.at(key);
  if (!v.is_bool() || v.get_bool() != expected) fail("a wrong flag", doc);
}

// The largest finite double has 309 digits before the point, so even "%.2f" of it fits the buffer
// with its sign and decimals.
std::string printf_text(const char* format, double value) {
  char text[512];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Hands out the fuzz input from front to back, so the order of the calls is the layout of the
// input. Once it runs out, take gives zeros and line gives empty texts, and even an empty input
// builds every document. It does not own the bytes.
struct Input {
  std::string_view rest;
  template <class T>
  T take() {
    // Starts from zero because a short rest fills only the first bytes of the value. The copy also
    // avoids reading a number from an unaligned address.
    T value{};
    const std::size_t n = std::min(sizeof(T), rest.size());
    std::memcpy(&value, rest.data(), n);
    rest.remove_prefix(n);
    return value;
  }
  std::string_view line() {
    // Without a line feed the whole rest is the line, and later lines are empty. The line feed
    // itself is dropped, so no text made here contains one.
    const auto end = rest.find('\n');
    const std::string_view out = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return out;
  }
};

// Maps -1 to 0 and INT64_MIN to INT64_MAX. Adding one before negating avoids the overflow that
// -INT64_MIN would cause.
std::int64_t non_negative(std::int64_t v) {
  return v < 0 ? -(v + 1) : v;
}

// Fills the report's inputs from the fuzz bytes, then works out each expected value from those
// same inputs and compares it with the parsed document. A new figure needs its take here and its
// key in the lists below.
void check_health(Input& in) {
  using kestrova::observability::HealthInputs;
  HealthInputs inputs;
  auto& s = inputs.snapshot;
  s.totalRequests = non_negative(in.take<std::int64_t>());
  s.successfulRequests = non_negative(in.take<std::int64_t>());
  s.failedRequests = non_negative(in.take<std::int64_t>());
  s.totalResponseTime = kestrova::Duration(non_negative(in.take<std::int64_t>()));
  s.recentErrorsCount = in.take<std::uint8_t>() % 11;
  const int recent = in.take<std::uint8_t>() % 8;
  for (int i = 0; i < recent; ++i) {
    const double ms = in.take<double>();
    // JSON has no form for NaN or infinity, so those are left out along with zero and negative
    // times. The list may thus be shorter than `recent`, or empty.
    if (std::isfinite(ms) && ms > 0) s.recentResponseTimes.push_back(ms);
  }
  const auto flags = in.take<std::uint8_t>();
  inputs.allRequiredVarsSet = flags & 1;
  // Within the clock's range of nanoseconds (to the year 2262).
  const auto seconds = static_cast<std::int64_t>(in.take<std::uint64_t>() % 9'000'000'000ULL);
  inputs.startTime = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  inputs.sinceStart = kestrova::Duration(non_negative(in.take<std::int64_t>()));
  inputs.memory.goroutines = in.take<std::int64_t>();
  inputs.memory.heap_alloc = in.take<std::int64_t>();
  inputs.memory.heap_inuse = in.take<std::int64_t>();
  inputs.memory.total_alloc = in.take<std::int64_t>();
  // The line is consumed whether or not the flag uses it, so the flag does not shift what
  // check_errors reads next. The object must outlive `inputs`, which only points to it.
  const kestrova::Error config_error{std::string(in.line())};
  if (flags & 2) inputs.configError = &config_error;

  const std::string text = kestrova::observability::buildHealthDocument(inputs);
  const json::value document = read_back(text);
  const std::string_view doc = text;
  const auto& top = object_with(document,
                                {"api_stats", "config_status", "errors", "memory", "service",
                                 "start_time", "status", "uptime", "version"},
                                doc);
  const auto& api =
      object_with(top.at("api_stats"),
                  {"avg_response_time_ms", "error_rate_percent", "failed_requests",
                   "recent_response_times_ms", "successful_requests", "total_requests"},
                  doc);
  // With no requests both figures stay 0 and must print as "0.00". Otherwise 3 s over 4 requests
  // is 1000 * 3 / 4, "750.00", and 1 failure in 4 is "25.00"; the casts keep the division from
  // being an integer one.
  double mean = 0;
  double rate = 0;
  if (s.totalRequests > 0) {
    mean = 1000 * kestrova::duration_seconds(s.totalResponseTime) /
           static_cast<double>(s.totalRequests);
    rate = static_cast<double>(s.failedRequests) / static_cast<double>(s.totalRequests) * 100;
  }
  expect_string(api, "avg_response_time_ms", printf_text("%.2f", mean), doc);
  expect_string(api, "error_rate_percent", printf_text("%.2f", rate), doc);
  expect_integer(api, "failed_requests", s.failedRequests, doc);
  expect_integer(api, "successful_requests", s.successfulRequests, doc);
  expect_integer(api, "total_requests", s.totalRequests, doc);
  // Boost.JSON 1.81 may round a double's last bit differently; strtod reads the text exactly.
  const auto& times = api.at("recent_response_times_ms");
  // The parsed array is used only for its type and length; the values are read from the text
  // below.
  if (!times.is_array() || times.get_array().size() != s.recentResponseTimes.size()) {
    fail("a wrong list of recent times", doc);
  }
  // The first match is the real key: quotes inside strings are escaped, and read_back has already
  // shown that there is no space around the colon.
  const auto list_at = text.find("\"recent_response_times_ms\":[");
  const char* p = text.c_str() + list_at + std::strlen("\"recent_response_times_ms\":[");
  for (const double expected : s.recentResponseTimes) {
    char* end = nullptr;
    const double got = std::strtod(p, &end);
    // Compares the bits, so the printed number must lead back to the very same double. strtod
    // leaves `end` at `p` when it finds no number.
    if (end == p || std::memcmp(&got, &expected, sizeof got) != 0) fail("a wrong recent time", doc);
    // Steps over the comma, or over the closing bracket after the last number.
    p = end + 1;
  }

  const auto& config =
      object_with(top.at("config_status"),
                  {"all_required_vars_set", "config_error", "config_error_message"}, doc);
  expect_bool(config, "all_required_vars_set", inputs.allRequiredVarsSet, doc);
  expect_bool(config, "config_error", inputs.configError != nullptr, doc);
  // An absent error reads back as "<nil>", though its brackets must be escaped in the text. A
  // present error with an empty message is different: the flag is true and the text is empty.
  expect_string(config, "config_error_message",
                inputs.configError ? as_utf8(config_error.message) : "<nil>", doc);
  const auto& errors = object_with(top.at("errors"), {"recent_errors_count"}, doc);
  expect_integer(errors, "recent_errors_count", s.recentErrorsCount, doc);
  const auto& memory =
      object_with(top.at("memory"), {"goroutines", "heap_alloc", "heap_inuse", "total_alloc"}, doc);
  expect_integer(memory, "goroutines", inputs.memory.goroutines, doc);
  expect_integer(memory, "heap_alloc", inputs.memory.heap_alloc, doc);
  expect_integer(memory, "heap_inuse", inputs.memory.heap_inuse, doc);
  expect_integer(memory, "total_alloc", inputs.memory.total_alloc, doc);
  expect_string(top, "service", "Kestrova", doc);
  expect_string(top, "start_time", kestrova::format_rfc3339_local(inputs.startTime), doc);
  // Any configuration error is the status, whatever the required variables say.
  const char* const expected_status =
      inputs.allRequiredVarsSet && inputs.configError == nullptr ? "ok" : "configuration_error";
  expect_string(top, "status", expected_status, doc);
  // Whole seconds as printf rounds them, with exact halves going to the even number: 2.5 s is "2
  // seconds" and 3.5 s is "4 seconds".
  expect_string(top, "uptime",
                printf_text("%.0f", kestrova::duration_seconds(inputs.sinceStart)) + " seconds",
                doc);
  expect_string(top, "version", "2.0.0 (v3 API)", doc);

  // The service's own reader on the same text.
  bool has_api = false;
  bool has_config = false;
  // No request count is negative here, so a field the reader never fills shows up as a mismatch.
  std::int64_t total = -1;
  std::string message;
  std::string status;
  const kestrova::json::Binding api_fields[] = {{"total_requests", &total}};
  const kestrova::json::Binding config_fields[] = {{"config_error_message", &message}};
  const kestrova::json::Binding fields[] = {
      {"api_stats", kestrova::json::NestedRecord{&has_api, api_fields}},
      {"config_status", kestrova::json::NestedRecord{&has_config, config_fields}},
      {"status", &status}};
  // The text goes in with its line feed, and the bindings name only some of the keys, so the
  // reader must accept the line feed and pass over the other members.
  if (!kestrova::json::decode(text, fields).ok()) fail("the service cannot read its report", doc);
  if (!has_api || !has_config || total != s.totalRequests ||
      message != (inputs.configError ? as_utf8(config_error.message) : "<nil>") ||
      status != expected_status) {
    fail("the service reads its report differently", doc);
  }
}

void check_errors(Input& in) {
  // Gives 400 to 599: a byte of 199 is 599, and 200 starts again at 400.
  const int status = 400 + in.take<std::uint8_t>() % 200;
  const std::string message(in.line());
  const std::string type(in.line());
  const std::string code(in.line());

  kestrova::testing::FakeWriter json_writer;
  // A type set beforehand, to show that the reply replaces it with its own.
  json_writer.header().set("Content-Type", "text/html");
  kestrova::testing::run_to_end(
      kestrova::server::json_error(json_writer, status, message, type, code));
  if (json_writer.status() != status) fail("a wrong status", message);
  if (json_writer.sent_headers().get("Content-Type") != "application/json") {
    fail("a wrong content type", message);
  }
  const std::string& body = json_writer.body();
  const json::value document = read_back(body);
  const auto& top = object_with(document, {"error"}, body);
  const auto& error = object_with(top.at("error"), {"code", "message", "type"}, body);
  expect_string(error, "code", as_utf8(code), body);
  expect_string(error, "message", as_utf8(message), body);
  expect_string(error, "type", as_utf8(type), body);

  kestrova::testing::FakeWriter text_writer;
  // A length left from an earlier plan, which would not fit the error's body; the reply must drop
  // it.
  text_writer.header().set("Content-Length", "3");
  kestrova::testing::run_to_end(kestrova::server::plain_text_error(text_writer, message, status));
  const auto& headers = text_writer.sent_headers();
  // Unlike the JSON reply, the plain text carries the message's bytes unchanged, invalid UTF-8
  // included, with one line feed added.
  if (text_writer.status() != status || text_writer.body() != message + "\n" ||
      headers.has("Content-Length") || headers.get("Content-Type") != "text/plain; charset=utf-8" ||
      headers.get("X-Content-Type-Options") != "nosniff") {
    fail("a wrong plain-text error", message);
  }
}

}  // namespace

// Both checks draw on one Input, so the error replies get what the health report leaves over.
// Swapping them would change the meaning of every stored input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  check_health(in);
  check_errors(in);
  return 0;
}
