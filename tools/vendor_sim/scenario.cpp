/*
 * Reads an optional "[sim:NAME key=value ...]" prefix from the front of a text and gives typed
 * access to its parameters. parse_scenario() splits the text into name, parameters and the words
 * left to speak. ScenarioParams then looks parameters up and notes each key asked for, so
 * no_others() can report those nobody read. It must therefore be called after all the lookups.
 */
#include "tools/vendor_sim/scenario.h"

#include <algorithm>
#include <charconv>

namespace kestrova::vendor_sim {
namespace {

constexpr std::string_view kPrefix = "[sim:";

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Moves at past the word. When no word character stands there, the result is empty and at stays
// put, which callers treat as an error.
std::string_view take_word(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && is_word_char(text[at])) ++at;
  return text.substr(start, at - start);
}

}  // namespace

Result<Scenario> parse_scenario(std::string_view text) {
  Scenario scenario;
  // Ordinary text is no error: all of it is spoken and the name keeps its default.
  if (!text.starts_with(kPrefix)) {
    scenario.spoken = std::string(text);
    return scenario;
  }
  // For "[sim:hold ms=50] Hi" the name is "hold", the parameters hold ms with "50", and "Hi" is
  // spoken.
  std::size_t at = kPrefix.size();
  const std::string_view name = take_word(text, at);
  if (name.empty()) return make_error("scenario prefix without a name");
  scenario.name = std::string(name);
  // Each pass consumes at least one character or returns, so the loop ends.
  for (;;) {
    if (at >= text.size()) return make_error("scenario prefix without its closing ']'");
    if (text[at] == ']') {
      ++at;
      break;
    }
    if (!is_blank(text[at])) {
      return make_error("unexpected character in the scenario prefix at offset " +
                        std::to_string(at));
    }
    while (at < text.size() && is_blank(text[at])) ++at;
    // Blanks before the bracket are allowed; the next pass consumes it.
    if (at < text.size() && text[at] == ']') continue;
    const std::string_view key = take_word(text, at);
    if (key.empty() || at >= text.size() || text[at] != '=') {
      return make_error("scenario parameter must be key=value at offset " + std::to_string(at));
    }
    ++at;
    std::string value;
    // A quoted value may hold blanks and "]", but no quote, as there is no escape for one.
    if (at < text.size() && text[at] == '"') {
      const std::size_t close = text.find('"', at + 1);
      if (close == std::string_view::npos) return make_error("unterminated quoted value");
      value = std::string(text.substr(at + 1, close - at - 1));
      at = close + 1;
    } else {
      // Nothing after "=" gives an empty value, not an error.
      const std::size_t start = at;
      while (at < text.size() && !is_blank(text[at]) && text[at] != ']') ++at;
      value = std::string(text.substr(start, at - start));
    }
    scenario.params.emplace_back(std::string(key), std::move(value));
  }
  while (at < text.size() && is_blank(text[at])) ++at;
  scenario.spoken = std::string(text.substr(at));
  return scenario;
}

const std::string* ScenarioParams::find(std::string_view key) {
  // Noted even when the parameter is absent, as no_others() needs only the keys asked for.
  read_.emplace_back(key);
  const std::string* found = nullptr;
  for (const auto& [name, value] : scenario_.params) {
    if (name == key) found = &value;  // the last one given counts
  }
  return found;
}

Result<std::int64_t> ScenarioParams::integer(std::string_view key, std::int64_t fallback,
                                             std::int64_t min, std::int64_t max) {
  const std::string* value = find(key);
  if (value == nullptr) return fallback;
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
  // The whole value must be used up, so "12ms" fails, as does a number too large for 64 bits. The
  // fallback is returned above without a range check.
  if (ec != std::errc() || end != value->data() + value->size() || number < min || number > max) {
    return make_error("parameter " + std::string(key) + "=" + *value + " of scenario " +
                      scenario_.name + " must be an integer from " + std::to_string(min) + " to " +
                      std::to_string(max));
  }
  return number;
}

std::string ScenarioParams::text(std::string_view key, std::string fallback) {
  const std::string* value = find(key);
  return value == nullptr ? std::move(fallback) : *value;
}

Status ScenarioParams::no_others() const {
  for (const auto& [name, value] : scenario_.params) {
    if (std::find(read_.begin(), read_.end(), name) == read_.end()) {
      return make_error("unknown parameter " + name + " for scenario " + scenario_.name);
    }
  }
  return {};
}

}  // namespace kestrova::vendor_sim
