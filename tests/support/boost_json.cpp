// Boost.JSON compiled once for every test that reads the simulator's records independently
// of the service's own JSON code (tests/support/sim_exchange.h).
#include <boost/json/src.hpp>
