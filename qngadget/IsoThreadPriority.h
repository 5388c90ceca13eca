#pragma once
// The scheduling of an isochronous endpoint's thread. Raw Gadget takes one request per
// endpoint at a time, so the thread must be back with the next packet within one interval
// of the last (1 ms by default at high speed) or the host's next (micro)frame passes
// without one; at normal priority it loses that race to whatever else runs, most on a
// machine with one or two cores. It runs under SCHED_FIFO at a low real-time priority
// instead: above every normal thread, below the kernel's own real-time threads, and still
// under the kernel's real-time throttling, which keeps a share of each second for the rest.

#include <atomic>

inline constexpr int kIsoThreadPriority = 10;

class IsoThreadPriority {
public:
    // Puts the calling thread under SCHED_FIFO at kIsoThreadPriority; 0, or the error number
    // where the process may not (not root, no real-time limit), when the thread stays as it
    // was. The first refusal is logged, once for all threads that share this object.
    int raiseCallingThread();

private:
    std::atomic<bool> refusalLogged{false};
};

// raiseCallingThread() of the process's one IsoThreadPriority: called by each isochronous
// endpoint thread as it starts.
void raiseIsoThreadPriority();
