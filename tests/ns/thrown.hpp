// How many C++ exceptions this test program has thrown so far, counted by a
// stand-in for the runtime's throw entry that passes every throw on.
#pragma once

#include <cstdint>

namespace qmtest {

uint64_t exceptions_thrown();

}  // namespace qmtest
