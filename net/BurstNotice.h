#pragma once
// One log line per burst. A condition that outside input can bring about many times in a
// row (a flood of peers, a shortage of descriptors) is logged when it begins and not again
// until it has ended, so that the input cannot fill the log. Used by one thread at a time.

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
