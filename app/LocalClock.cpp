/*
 * Returns the current UTC seconds shifted by the local zone's offset, so a zone two hours east
 * adds 7200.
 */
#include "app/LocalClock.h"

#include <ctime>

std::int64_t localWallClockSeconds()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr)
        return -1;
    return static_cast<std::int64_t>(now) + local.tm_gmtoff;
}
