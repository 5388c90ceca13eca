#pragma once
// One log line per burst of a shortage. A shortage that the system reports many times in a
// row (of descriptors, of memory, of threads) is logged when it begins and not again until
// it has ended; a loop that meets it pauses before it tries again. Lines that a server's, a
// peer's or a user's input brings about go through LogRateLimit (app/LogRateLimit.h)
// instead. Used by one thread at a time.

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
