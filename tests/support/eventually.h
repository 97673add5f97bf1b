// Waits for a condition that another process or thread makes true: polls it every 10 ms until
// it holds or `limit` has passed.
#pragma once

#include <chrono>
#include <thread>

namespace kestrova::testing {

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kestrova::testing
