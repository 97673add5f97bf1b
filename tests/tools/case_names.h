// GoogleTest names for the cases of a parameterized table: each case's `label`, with every
// character that a test name cannot hold written as '_'.
#pragma once

#include <cctype>
#include <string>

namespace kestrova::testing {

struct LabelName {
  template <class ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    std::string name = info.param.label;
    for (char& ch : name) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
  }
};

}  // namespace kestrova::testing
