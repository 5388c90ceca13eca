#pragma once
// The clock of a connection's start time, which the reports subtract from.

#include <cstdint>

// Seconds since 1970 counted in local time; -1 when the clock cannot be read.
std::int64_t localWallClockSeconds();
