// The one seeded generator of hostile frame streams, for every harness that
// tries the grabber on random streams: the seeded record-then-replay tests,
// the real-stack guest's hostile row and longer campaigns.  The same seed
// gives the same reads on every machine (std::mt19937 is fully specified).
#pragma once

#include "module_model.h"

#include <cstdint>
#include <vector>

namespace emulated_module {

// About 400000 bytes of frame stream drawn from `seed`: noise of any length,
// sync bytes off the 4-byte steps, headers that declare more than the host
// takes (each followed by some of its "data"), whole frames of any size on
// the 4-byte steps; all delivered in reads of any size, from 1 byte on.
std::vector<FrameRead> hostile_pieces(uint32_t seed);

}  // namespace emulated_module
