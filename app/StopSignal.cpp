/*
 * Ends poll-based waits through a non-blocking eventfd added to each poll set. stop() writes to
 * it, and since nothing reads it back, it stays readable, so each later wait returns Stopped until
 * restart() creates a new descriptor.
 */
#include "app/StopSignal.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <vector>

#include "app/PollTimeout.h"

int StopSignal::restart()
{
    stopped = false;
    wakeFd = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return wakeFd ? 0 : errno;
}

void StopSignal::stop()
{
    stopped = true;
    // The counter is never read back, so the descriptor stays readable from now on.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd.get(), &one, sizeof one);
}

StopSignal::Wait StopSignal::waitUntil(int fd, short events, Clock::time_point deadline) const
{
    pollfd entry{fd, events, 0};
    return waitUntil({&entry, 1}, deadline);
}

StopSignal::Wait StopSignal::waitUntil(std::span<pollfd> entries, Clock::time_point deadline) const
{
    // A copy, so the wake-up descriptor can be appended without changing the caller's array.
    std::vector<pollfd> fds(entries.begin(), entries.end());
    fds.push_back({wakeFd.get(), POLLIN, 0});
    for (;;) {
        const int count = poll(fds.data(), fds.size(), deadline == kNoDeadline ? -1 : pollTimeoutUntil(deadline));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Failed;
        }
        bool ready = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // An entry with a negative fd always reports no event, so pauseFor's -1 never counts
            // as ready.
            entries[i].revents = fds[i].fd >= 0 ? fds[i].revents : 0;
            ready = ready || entries[i].revents != 0;
        }
        if (ready)
            return Wait::Ready;
        // Tested after readiness, so a descriptor that is ready together with a stop gives Ready.
        if (fds.back().revents != 0)
            return Wait::Stopped;
        // The clock decides the timeout, not poll's count of zero; with kNoDeadline this never
        // holds and the loop polls again.
        if (Clock::now() >= deadline)
            return Wait::TimedOut;
    }
}
