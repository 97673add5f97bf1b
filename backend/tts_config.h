// The backend's name for the vendor settings, which config/ reads and owns
// (config/vendor_settings.h): the backend takes them as they were read.
#pragma once

#include "config/vendor_settings.h"

namespace kestrova::backend {

using ByteDanceTTSConfig = config::VendorSettings;

}  // namespace kestrova::backend
