// Random (version 4) UUIDs drawn from the kernel's cryptographic source (getrandom(2)), in
// the 36-character lower-case text form 8-4-4-4-12. Safe from any thread.
#pragma once

#include <string>

#include "common/result.h"

namespace kestrova::backend {

Result<std::string> newUUIDv4();

}  // namespace kestrova::backend
