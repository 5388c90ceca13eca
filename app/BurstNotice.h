#pragma once
// One log line per burst of a condition that comes in runs: a shortage that the system
// reports many times in a row (of descriptors, of memory, of threads), or a bound that
// requests keep meeting one after another (too many hooks waiting, request-pipe reads that
// end without a line end). It is logged when it begins and not again until it has ended; a
// loop that meets a shortage pauses before it tries again. Lines that come one for each
// message, connection or request from outside go through LogRateLimit (app/LogRateLimit.h)
// instead. Used by one thread at a time, or under its owner's lock. Plain C++.

#include <utility>

class BurstNotice {
public:
    // True when the condition begins: the caller logs then, and not on its repeats.
    bool begins() { return !std::exchange(inBurst, true); }
    // The condition has passed; its next occurrence begins a new burst.
    void ends() { inBurst = false; }

private:
    bool inBurst = false;
};
