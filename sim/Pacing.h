// The time a reply spends on a wire at a given baud rate.
#pragma once

#include <chrono>

#include "sim/Reply.h"

namespace opm::sim {

// Bits on the wire per byte: start bit, 8 data bits, stop bit.
inline constexpr long kBitsPerByte = 10;

struct LineTiming {
    int baud = 0;                           // 0: replies take no time on the wire
    std::chrono::milliseconds latency{0};   // the unit's processing time per reply
};

// `reply` re-cut into chunks so that each arrives when its last byte would
// have crossed a wire at `baud` (10 bits per byte: start, 8 data, stop). The
// pauses of the pieces stay in front of them. `baud` <= 0 leaves it as it is.
Reply paced(Reply reply, int baud);

}  // namespace opm::sim
