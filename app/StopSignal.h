#pragma once
// The stop of threads that wait on descriptors (pipes, sockets, a child's process
// descriptor): stop() ends every such wait at once, so that no thread stays blocked on one.
// Take it where a thread waits on a descriptor; a thread that only pauses, or waits for
// another thread, takes a StoppableWait. The control channel's threads, the hook thread, the
// device-event monitor and the look-up workers that wait on sockets take one. Once stopped,
// every later wait returns at once, until restart().

#include <atomic>
#include <chrono>
#include <poll.h>
#include <span>

#include "app/UniqueFd.h"

class StopSignal {
public:
    using Clock = std::chrono::steady_clock;
    enum class Wait { Ready, Stopped, TimedOut, Failed };

    // A deadline that never comes: the wait ends on the descriptor or the stop only.
    static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

    // Creates the wake-up descriptor anew, not stopped, before the threads that wait on it
    // start: 0, or the error number when the system refuses. Only while nothing waits on it.
    int restart();

    // Ends every present and future wait. Safe from any thread, once or more.
    void stop();
    bool isStopped() const { return stopped; }

    // Waits until `fd` shows one of `events` (or an error or hang-up), a stop, or
    // `deadline`. A ready descriptor wins over a stop. A negative `fd` waits for the stop or
    // the deadline only. Failed leaves errno set.
    Wait waitUntil(int fd, short events, Clock::time_point deadline) const;
    // The same over several descriptors: Ready when any shows an event, which its revents
    // then say.
    Wait waitUntil(std::span<pollfd> entries, Clock::time_point deadline) const;

    // The same, for `timeout` from now.
    Wait waitFor(int fd, short events, std::chrono::milliseconds timeout) const
    {
        return waitUntil(fd, events, Clock::now() + timeout);
    }
    Wait waitFor(std::span<pollfd> entries, std::chrono::milliseconds timeout) const
    {
        return waitUntil(entries, Clock::now() + timeout);
    }
    // A pause that a stop ends early; true when stopped.
    bool pauseFor(std::chrono::milliseconds timeout) const { return waitFor(-1, 0, timeout) == Wait::Stopped; }

private:
    UniqueFd wakeFd;
    std::atomic<bool> stopped{false};
};
