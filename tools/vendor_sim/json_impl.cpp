// The one translation unit that compiles Boost.JSON for the simulator (header-only use).
#include <boost/json/src.hpp>
