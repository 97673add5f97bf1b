// The scenario a synthesis request asks for, read from an optional "[sim:NAME k=v ...]" prefix
// of its text. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kestrova::vendor_sim {

struct Scenario {
  std::string name = "ok";
  std::vector<std::pair<std::string, std::string>> params;  // in the order written
  std::string spoken;  // the text without the prefix (and without the blanks after it)
};

// A text without the prefix is the "ok" scenario speaking the whole text. Values are bare
// words or double-quoted texts (which may hold blanks and "]"; no escapes).
Result<Scenario> parse_scenario(std::string_view text);

// Typed access to a scenario's parameters that remembers which ones were read, so that a
// misspelt parameter is refused instead of silently ignored.
class ScenarioParams {
 public:
  explicit ScenarioParams(const Scenario& scenario) : scenario_(scenario) {}

  Result<std::int64_t> integer(std::string_view key, std::int64_t fallback, std::int64_t min,
                               std::int64_t max);
  std::string text(std::string_view key, std::string fallback);
  // Fails when a parameter was given that no call above asked for.
  Status no_others() const;

 private:
  const std::string* find(std::string_view key);

  const Scenario& scenario_;
  std::vector<std::string> read_;
};

}  // namespace kestrova::vendor_sim
