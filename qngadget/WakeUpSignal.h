#pragma once
// The gadget's threads block in Raw Gadget requests; a stopper breaks such a request with
// SIGUSR1, whose handler does nothing. A signal sent just before the thread blocks would be
// lost, so the stopper repeats it until the thread has ended.

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <thread>

// Installs the empty SIGUSR1 handler; false with errno set when that fails.
bool installWakeUpHandler();

// Sends the thread the signal once, when it has not been joined.
void wakeOnce(std::thread& thread);

// Wakes the thread until `ended` is set, then joins it.
void wakeAndJoin(std::thread& thread, const std::atomic<bool>& ended);

// Sends the thread that made it the wake-up signal at a time, and again every `repeat` after
// that until it is disarmed, so that a signal lost just before the thread blocked is followed
// by another. Made, armed and disarmed by that thread alone.
class WakeUpAlarm {
public:
    WakeUpAlarm();
    ~WakeUpAlarm();
    WakeUpAlarm(const WakeUpAlarm&) = delete;
    WakeUpAlarm& operator=(const WakeUpAlarm&) = delete;

    // False with errno set when the alarm cannot be had or set.
    bool arm(std::chrono::steady_clock::time_point at, std::chrono::microseconds repeat);
    void disarm();

private:
    void* timer = nullptr;
    bool created = false;
};

// A thread to wake and join, with the flag that it sets as it ends.
struct WakeTarget {
    std::thread& thread;
    const std::atomic<bool>& ended;
};

// Wakes the threads until each has ended, then joins them. One may wait for another (for a
// lock that the other holds while it is blocked in a request), so they are woken together.
void wakeAndJoin(std::initializer_list<WakeTarget> targets);
