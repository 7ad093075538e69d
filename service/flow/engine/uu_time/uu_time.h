// Unique start timestamps: nanoseconds since the Unix epoch whose sub-millisecond digits tell apart the calls made
// in the same millisecond (9 999 in turn within one process) and, by a random byte, processes.
#pragma once

#include <cstdint>

#include "service/errors/errors.h"

namespace dms::flow::uu_time {

// Draws the process byte and the counter seed from the system's random source. Start-up calls it once and fails
// on an error; a later call does nothing.
[[nodiscard]] Error Init();

// ms × 1 000 000 + (process byte mod 99) × 10 000 + (counter mod 9999). Lock-free.
int64_t GetTime();

// Reads from the random source.
Result<uint8_t> processUniqueBytes();
Result<uint32_t> readRandomUint32();

}  // namespace dms::flow::uu_time
