#pragma once
// A sleep that another thread can cut short: it waits up to a time, and a stop wakes it at
// once. Take it where a thread pauses or waits for another thread; a thread that waits on a
// descriptor takes a StopSignal. Once stopped, every later wait returns at once, until
// restart(). A wake() ends the wait under way early without stopping it; a wake() that comes
// while nobody waits is kept for the next wait, so none is lost between a waiter's look at
// its work and its wait. Plain C++, so that every library of the client can use it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class StoppableWait {
public:
    using Clock = std::chrono::steady_clock;

    // Waits until `deadline`, a stop or a wake; true when stopped.
    bool waitUntil(Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait_until(guard, deadline, [this] { return stopped || woken; });
        woken = false;
        return stopped;
    }

    // Waits up to `limit`, less on a stop or a wake; true when stopped. A limit beyond a
    // century is a century, so that no deadline overflows the clock.
    template <typename Rep, typename Period>
    bool waitFor(std::chrono::duration<Rep, Period> limit)
    {
        if (limit > std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(kLongest))
            return waitUntil(Clock::now() + kLongest);
        return waitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(limit));
    }

    // Waits for a stop or a wake, however long; true when stopped.
    bool wait() { return waitFor(kLongest); }

    // Ends the wait under way, and every later one, at once.
    void stop()
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopped = true;
        changed.notify_all();
    }

    // Waits wait again (before a stopped worker is started anew).
    void restart()
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopped = false;
        woken = false;
    }

    // Ends the wait under way early, or the next one when nobody waits.
    void wake()
    {
        std::lock_guard<std::mutex> guard(mutex);
        woken = true;
        changed.notify_all();
    }

    // Without the lock: a loop may look as often as it likes.
    bool isStopped() const { return stopped; }

private:
    static constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);

    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stopped{false}; // written under the mutex, so that no waiter misses it
    bool woken = false;
};
