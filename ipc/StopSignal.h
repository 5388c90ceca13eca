#pragma once
// The wake-up that ends every wait of the control channel's threads at once when the
// server stops, so that no thread stays blocked on a pipe or a socket.

#include <chrono>

#include "app/UniqueFd.h"

class StopSignal {
public:
    enum class Wait { Ready, Stopped, TimedOut, Failed };

    // Creates the wake-up descriptor; false with errno set when the system refuses.
    bool open();

    // Wakes every present and future wait. Safe from any thread, once or more.
    void raise();

    // Waits until `fd` shows one of `events` (or an error or hang-up), the signal is
    // raised, or `timeout` has passed; a negative timeout waits without limit. A ready
    // descriptor wins over a raised signal. A negative `fd` waits for the signal or the
    // time only. Failed leaves errno set.
    Wait waitFor(int fd, short events, std::chrono::milliseconds timeout) const;

private:
    UniqueFd wakeFd;
};
