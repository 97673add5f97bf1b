/*
 * Decides whether a recorded request is accepted, and stops at the first rule it breaks.
 * check_request() goes through target, method and headers, then hands the body to check_body(),
 * which walks the JSON from the outside in and returns either BodyFacts or a message. The order
 * matters twice: it settles which status a request with several mistakes gets, and each shape
 * check guards the member accesses that follow it. additions_of() stands apart from this path: it
 * extracts one member and answers with nothing where the checks would give a reason.
 */
#include "tools/vendor_sim/request_check.h"

#include "tools/vendor_sim/encode.h"

#include <algorithm>
#include <boost/json.hpp>
#include <initializer_list>
#include <optional>
#include <vector>

namespace kestrova::vendor_sim {
namespace json = boost::json;
namespace {

// Header names compare without regard to ASCII case. The form of std::equal with both ends also
// handles names of different lengths, which are simply unequal.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The views point into the request's headers, so they hold only while the request lives unchanged.
std::vector<std::string_view> values_of(const RecordedRequest& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : request.headers) {
    if (same_name(key, name)) values.push_back(value);
  }
  return values;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// The value of a header that must appear exactly once, or why it does not.
std::variant<std::string_view, Rejection> single(const RecordedRequest& request,
                                                 std::string_view name) {
  const auto values = values_of(request, name);
  // Covers both a missing header (got 0) and a repeated one (got 2 or more).
  if (values.size() != 1) {
    return Rejection{400, "header " + std::string(name) + " must appear exactly once, got " +
                              std::to_string(values.size())};
  }
  return values.front();
}

std::optional<Rejection> expect_header(const RecordedRequest& request, std::string_view name,
                                       std::string_view expected) {
  auto value = single(request, name);
  if (auto* rejection = std::get_if<Rejection>(&value)) return *rejection;
  const auto got = std::get<std::string_view>(value);
  // Unlike the name, the value must match byte for byte: "application/json; charset=utf-8" is
  // refused where "application/json" is expected.
  if (got != expected) {
    return Rejection{400, "header " + std::string(name) + " must be " + quoted(expected) +
                              ", got " + quoted(got)};
  }
  return std::nullopt;
}

// An object with exactly these members (and any of `optional`), or why it is not.
std::optional<std::string> exact_members(const json::value& value, std::string_view where,
                                         std::initializer_list<std::string_view> names,
                                         std::initializer_list<std::string_view> optional = {}) {
  // Has to come first, since as_object() throws on a value of another kind.
  if (!value.is_object()) return std::string(where) + " must be an object";
  const json::object& object = value.as_object();
  // The first pass refuses members that are in neither list, the second finds required ones that
  // are missing. After a result of nullopt, callers can use at() on each required name without an
  // exception; optional names still need if_contains().
  for (const auto& member : object) {
    const std::string_view key = member.key();
    if (std::find(names.begin(), names.end(), key) == names.end() &&
        std::find(optional.begin(), optional.end(), key) == optional.end()) {
      return std::string(where) + " has an unexpected member " + quoted(member.key());
    }
  }
  for (const auto name : names) {
    if (!object.contains(name)) return std::string(where) + " lacks the member " + quoted(name);
  }
  return std::nullopt;
}

// The vendor takes req_params.additions as a JSON object serialised into a string, and a
// strict vendor refuses anything else. Whether the speech is styled, or why it is refused.
std::variant<bool, std::string> check_additions(const json::value& additions) {
  if (!additions.is_string()) {
    return "req_params.additions must be a string holding a JSON object, got " +
           json::serialize(additions);
  }
  json::error_code ec;
  // The overload with an error code reports malformed text through ec instead of throwing, so it
  // becomes a refusal message.
  const json::value inner = json::parse(additions.as_string(), ec);
  if (ec) return "req_params.additions is not JSON: " + ec.message();
  if (!inner.is_object()) return std::string("req_params.additions must hold a JSON object");
  const json::value* context = inner.as_object().if_contains("context_texts");
  // A missing context_texts and a null one mean the same: accepted, not styled.
  if (context == nullptr || context->is_null()) return false;
  if (!context->is_array())
    return std::string("req_params.additions.context_texts must be an array");
  // Every item is checked, although only one decides the style, so ["calm", 3] is refused. It also
  // makes the as_string() call on the first item below valid.
  for (const auto& item : context->as_array()) {
    if (!item.is_string()) {
      return std::string("req_params.additions.context_texts must hold strings");
    }
  }
  // Only the first item counts.
  const json::array& items = context->as_array();
  // ["calm"] is styled; [] and ["", "calm"] are not. Testing for an empty array first keeps
  // front() from being called on one.
  return !items.empty() && !items.front().as_string().empty();
}

// The key must be present, because at() throws otherwise; callers run exact_members() on the
// object beforehand.
std::optional<std::string> expect_string(const json::object& object, std::string_view where,
                                         std::string_view key, std::string_view expected) {
  const json::value& value = object.at(key);
  if (!value.is_string()) return std::string(where) + "." + std::string(key) + " must be a string";
  if (value.as_string() != expected) {
    return std::string(where) + "." + std::string(key) + " must be " + quoted(expected) + ", got " +
           quoted(value.as_string());
  }
  return std::nullopt;
}

// A JSON integer literal (not 24000.0 or 2.4e4) within the signed 64-bit range.
std::optional<std::int64_t> integer_of(const json::value& value) {
  // The parser's choice of kind does the work: 24000 is stored as int64, 24000.0 as double, and an
  // integer from 2^63 to 2^64 - 1 as uint64, so the last two give nothing.
  if (value.is_int64()) return value.as_int64();
  return std::nullopt;
}

// What check_body() learned from a body that passed all its checks; check_request() moves it into
// the AcceptedRequest. The speaker is an index into options.speakers.
struct BodyFacts {
  std::string text;
  std::int64_t speech_rate = 0;
  std::string format;
  std::size_t speaker = 0;
  bool styled = false;
  WordLayout words = WordLayout::kNone;
};

// audio_params.enable_timestamp and enable_subtitle: absent, true or false; the 2.0 layout
// when both are true. The choice, or why the request is refused.
std::variant<WordLayout, std::string> word_layout_of(const json::object& audio) {
  bool asked[2] = {false, false};
  // The order is tied to asked: index 0 is enable_timestamp and index 1 is enable_subtitle.
  const std::string_view names[2] = {"enable_timestamp", "enable_subtitle"};
  for (std::size_t i = 0; i < 2; ++i) {
    const json::value* value = audio.if_contains(names[i]);
    if (value == nullptr) continue;
    // Both members are checked before either is used, so a malformed enable_subtitle is refused
    // even when enable_timestamp is true. Null is not a bool and is refused too.
    if (!value->is_bool()) {
      return "req_params.audio_params." + std::string(names[i]) + " must be true or false, got " +
             json::serialize(*value);
    }
    asked[i] = value->as_bool();
  }
  // enable_subtitle decides on its own: with it true the result is kLater whatever
  // enable_timestamp says. Only enable_timestamp without it gives kPerSentence.
  if (asked[1]) return WordLayout::kLater;
  return asked[0] ? WordLayout::kPerSentence : WordLayout::kNone;
}

// Each level is checked with exact_members() before its members are read with at(), and each
// value's kind before as_string(). Keep that order when adding a member, and add its name to the
// matching list, or requests that carry it are refused as having an unexpected member.
std::variant<BodyFacts, std::string> check_body(std::string_view body, const Options& options) {
  json::error_code ec;
  const json::value document = json::parse(body, ec);
  if (ec) return "body is not one JSON value: " + ec.message();
  if (auto e = exact_members(document, "body", {"namespace", "req_params", "user"})) return *e;
  const json::object& root = document.as_object();
  if (auto e = expect_string(root, "body", "namespace", "BidirectionalTTS")) return *e;

  const json::value& params_value = root.at("req_params");
  if (auto e = exact_members(params_value, "req_params", {"audio_params", "speaker", "text"},
                             {"additions"})) {
    return *e;
  }
  const json::object& params = params_value.as_object();
  bool styled = false;
  // The one optional member at this level; without it the speech stays unstyled.
  if (const json::value* additions = params.if_contains("additions")) {
    auto checked = check_additions(*additions);
    if (auto* problem = std::get_if<std::string>(&checked)) return *problem;
    styled = std::get<bool>(checked);
  }
  const json::value& speaker = params.at("speaker");
  if (!speaker.is_string()) return std::string("req_params.speaker must be a string");
  // The iterator is kept because its distance from the start becomes the speaker index: a match on
  // the third configured speaker gives 2. If a speaker is listed twice, the first place counts.
  const auto known = std::find(options.speakers.begin(), options.speakers.end(),
                               std::string_view(speaker.as_string()));
  if (known == options.speakers.end()) {
    return "req_params.speaker " + quoted(speaker.as_string()) +
           " is not a speaker of this account";
  }
  const json::value& text = params.at("text");
  if (!text.is_string()) return std::string("req_params.text must be a string");
  // Only a text of no characters is refused here; one made of blanks passes.
  if (text.as_string().empty()) return std::string("req_params.text is empty");

  const json::value& audio_value = params.at("audio_params");
  if (auto e = exact_members(audio_value, "req_params.audio_params",
                             {"format", "sample_rate", "speech_rate"},
                             {"enable_timestamp", "enable_subtitle"})) {
    return *e;
  }
  const json::object& audio = audio_value.as_object();
  const json::value& format = audio.at("format");
  // The kind is tested first, since as_string() throws on a value that is not a string.
  if (!format.is_string() || !known_format(std::string_view(format.as_string()))) {
    return "req_params.audio_params.format must be \"mp3\", \"ogg_opus\", \"pcm\" or \"wav\", "
           "got " +
           json::serialize(format);
  }
  const auto rate = integer_of(audio.at("sample_rate"));
  // A missing result is tested before it is dereferenced, so a value of the wrong kind ends in the
  // same message as a wrong number.
  if (!rate || *rate != 24000) {
    return "req_params.audio_params.sample_rate must be the integer 24000, got " +
           json::serialize(audio.at("sample_rate"));
  }
  const auto speech_rate = integer_of(audio.at("speech_rate"));
  // Both ends are allowed: -50 and 100 pass, -51 and 101 do not.
  if (!speech_rate || *speech_rate < -50 || *speech_rate > 100) {
    return "req_params.audio_params.speech_rate must be an integer from -50 to 100, got " +
           json::serialize(audio.at("speech_rate"));
  }
  const auto words = word_layout_of(audio);
  if (const auto* problem = std::get_if<std::string>(&words)) return *problem;

  if (auto e = exact_members(root.at("user"), "user", {"uid"})) return *e;
  if (auto e = expect_string(root.at("user").as_object(), "user", "uid", "uid")) return *e;
  // The strings are copied out because document, which owns them, is destroyed on return.
  return BodyFacts{std::string(text.as_string()),
                   *speech_rate,
                   std::string(format.as_string()),
                   static_cast<std::size_t>(known - options.speakers.begin()),
                   styled,
                   std::get<WordLayout>(words)};
}

}  // namespace

// Gives nothing at the first step that does not fit, including additions sent as a plain object
// instead of a string. Writing the parsed object again drops the blanks between tokens, so { "a" :
// 1 } comes back as {"a":1}.
std::optional<std::string> additions_of(std::string_view body) {
  json::error_code ec;
  const json::value document = json::parse(body, ec);
  if (ec || !document.is_object()) return std::nullopt;
  const json::value* params = document.as_object().if_contains("req_params");
  if (params == nullptr || !params->is_object()) return std::nullopt;
  const json::value* additions = params->as_object().if_contains("additions");
  if (additions == nullptr || !additions->is_string()) return std::nullopt;
  const json::value inner = json::parse(additions->as_string(), ec);
  if (ec || !inner.is_object()) return std::nullopt;
  return json::serialize(inner);
}

bool is_v4_uuid(std::string_view text) {
  // Also keeps the fixed indexes used below in range.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
  // variant bits 10xx allow only 8, 9, a and b.
  return text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

std::variant<AcceptedRequest, Rejection> check_request(const RecordedRequest& request,
                                                       const Options& options) {
  // The target comes before the method, so a GET to an unknown path is answered with 404, not 405.
  if (request.target != kSpeechPath) {
    return Rejection{404, "no such target " + quoted(request.target)};
  }
  if (request.method != "POST") {
    return Rejection{405, "method " + request.method + " not allowed, only POST"};
  }
  if (auto r = expect_header(request, "Content-Type", "application/json")) return *r;
  if (auto r = expect_header(request, "Connection", "keep-alive")) return *r;
  if (auto r = expect_header(request, "X-Api-Resource-Id", options.resource_id)) return *r;
  auto request_id = single(request, "X-Api-Request-Id");
  if (auto* r = std::get_if<Rejection>(&request_id)) return *r;
  // A view into the request's headers, copied into a string only when the request is accepted.
  const auto id = std::get<std::string_view>(request_id);
  if (!is_v4_uuid(id)) {
    return Rejection{
        400, "header X-Api-Request-Id must be a lower-case version 4 UUID, got " + quoted(id)};
  }
  auto key = single(request, "X-Api-Key");
  if (auto* r = std::get_if<Rejection>(&key)) return *r;
  // Only a key that is present once but different gives 401; a missing or repeated one is already
  // refused with 400 by single(). The message does not repeat the key received.
  if (std::get<std::string_view>(key) != options.api_key) {
    return Rejection{401, "header X-Api-Key does not match the configured key"};
  }
  // Only the presence of one such header is required; its value is not compared with the body
  // here.
  auto length = single(request, "Content-Length");
  if (auto* r = std::get_if<Rejection>(&length)) return *r;
  if (const auto n = values_of(request, "Transfer-Encoding").size(); n != 0) {
    return Rejection{400, "header Transfer-Encoding must be absent, the body goes in one piece"};
  }
  if (const auto n = values_of(request, "Expect").size(); n != 0) {
    return Rejection{400, "header Expect must be absent"};
  }
  // The body comes last, so problems with the headers are reported before problems with the JSON,
  // and each body problem becomes a 400.
  auto facts = check_body(request.body, options);
  if (auto* message = std::get_if<std::string>(&facts)) return Rejection{400, *message};
  // A non-const reference, so that the strings can be moved out of facts below instead of copied.
  auto& body = std::get<BodyFacts>(facts);
  return AcceptedRequest{.request_id = std::string(id),
                         .text = std::move(body.text),
                         .speech_rate = body.speech_rate,
                         .format = std::move(body.format),
                         .speaker = body.speaker,
                         .styled = body.styled,
                         .words = body.words};
}

}  // namespace kestrova::vendor_sim
