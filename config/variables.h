// The table of the environment variables the service reads, for config.cpp's reader: each
// variable's name, its group, what its absence means, and how its text goes into the settings.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/config.h"

namespace kestrova::config {

// The groups in the order they are read. From vendor to serving the first wrong setting is
// the configuration error: its group keeps its defaults and the groups after it are not read.
enum class Group {
  callers,
  vendor,
  fleet,
  voices,
  formats,
  streaming,
  style,  // how the vendor is asked to speak: the request's instructions, the operator's options
  serving,
  lifecycle,  // read whatever came before it; its error is the configuration error if none was
  proxies,
  listener,
};

enum class WhenUnset {
  keepDefault,  // the reader is not called; the setting keeps its default
  required,     // the group's error names it, before any other variable of the group is read
  readEmpty,    // the reader is called with the empty text too: its absence has a notice or a
                // default of its own
};

struct Variable {
  const char* name;
  Group group;
  WhenUnset whenUnset;
  // Writes the text into the draft of the group's settings; an error ends the group's reading.
  Status (*read)(std::string_view text, Settings& draft, std::vector<Notice>& notices);
};

// Every variable, in the order the service has always read them.
std::span<const Variable> variables();

}  // namespace kestrova::config
