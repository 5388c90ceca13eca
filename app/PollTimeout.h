#pragma once
// The time left until a deadline as a poll(2) timeout. Every wait on descriptors that ends at
// a deadline takes its timeout from here, so that all of them round alike: up to the next
// whole millisecond, so that no wait ends before its deadline, and never below nothing.

#include <algorithm>
#include <chrono>
#include <limits>

// The milliseconds from `now` to `deadline`, rounded up; 0 once the deadline has come. At
// most what an int holds (about 24 days): a caller that waits longer polls again.
inline int pollTimeoutUntil(std::chrono::steady_clock::time_point deadline,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now())
{
    if (deadline <= now)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), std::numeric_limits<int>::max()));
}
