#pragma once
// The wake-up that ends a thread's waits on descriptors at once when its owner stops it, so
// that no thread stays blocked on a pipe or a socket: the control channel's threads, the
// hook thread and the look-up workers wait on one. Once raised, every later wait returns at
// once, until the signal is opened anew.

#include <atomic>
#include <chrono>
#include <poll.h>
#include <span>

#include "app/UniqueFd.h"

class StopSignal {
public:
    enum class Wait { Ready, Stopped, TimedOut, Failed };

    // Creates the wake-up descriptor, not raised: 0, or the error number when the system
    // refuses. Opening it again (while nothing waits on it) lowers it.
    int open();

    // Wakes every present and future wait. Safe from any thread, once or more.
    void raise();
    bool raised() const { return isRaised; }

    // Waits until `fd` shows one of `events` (or an error or hang-up), the signal is
    // raised, or `timeout` has passed; a negative timeout waits without limit. A ready
    // descriptor wins over a raised signal. A negative `fd` waits for the signal or the
    // time only. Failed leaves errno set.
    Wait waitFor(int fd, short events, std::chrono::milliseconds timeout) const;
    // The same over several descriptors: Ready when any shows an event, which its revents
    // then say.
    Wait waitForAny(std::span<pollfd> entries, std::chrono::milliseconds timeout) const;
    // A pause that the signal ends early; true when raised.
    bool pauseFor(std::chrono::milliseconds timeout) const { return waitFor(-1, 0, timeout) == Wait::Stopped; }

private:
    UniqueFd wakeFd;
    std::atomic<bool> isRaised{false};
};
