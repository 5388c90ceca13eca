#pragma once
// The gadget's threads block in Raw Gadget requests; a stopper breaks such a request with
// SIGUSR1, whose handler does nothing. A signal sent just before the thread blocks would be
// lost, so the stopper repeats it until the thread has ended.

#include <atomic>
#include <thread>

// Installs the empty SIGUSR1 handler; false with errno set when that fails.
bool installWakeUpHandler();

// Wakes the thread until `ended` is set, then joins it.
void wakeAndJoin(std::thread& thread, const std::atomic<bool>& ended);
