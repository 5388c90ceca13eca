#pragma once
// The gadget's threads block in Raw Gadget requests; a stopper breaks such a request with
// SIGUSR1, whose handler does nothing. A signal sent just before the thread blocks would be
// lost, so the stopper repeats it until the thread has ended.

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <thread>

// Installs the empty SIGUSR1 handler; false with errno set when that fails.
bool installWakeUpHandler();

// Wakes the thread until `done` holds, for at most `limit`; whether it held.
bool wakeUntil(std::thread& thread, const std::function<bool()>& done, std::chrono::milliseconds limit);

// Wakes the thread until `ended` is set, then joins it.
void wakeAndJoin(std::thread& thread, const std::atomic<bool>& ended);

// A thread to wake and join, with the flag that it sets as it ends.
struct WakeTarget {
    std::thread& thread;
    const std::atomic<bool>& ended;
};

// Wakes the threads until each has ended, then joins them. One may wait for another (for a
// lock that the other holds while it is blocked in a request), so they are woken together.
void wakeAndJoin(std::initializer_list<WakeTarget> targets);
