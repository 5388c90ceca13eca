/*
 * Implements the stop wake-up with a non-blocking eventfd: raising adds to a counter that nothing
 * drains, and each wait polls the caller's descriptor beside it, rechecking the clock after every
 * wake.
 */
#include "ipc/StopSignal.h"

#include <algorithm>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>

bool StopSignal::open()
{
    wakeFd = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return static_cast<bool>(wakeFd);
}

void StopSignal::raise()
{
    // The counter is never read back, so the descriptor stays readable from now on.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd.get(), &one, sizeof one);
}

StopSignal::Wait StopSignal::waitFor(int fd, short events, std::chrono::milliseconds timeout) const
{
    using Clock = std::chrono::steady_clock;
    const bool unlimited = timeout.count() < 0;
    const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    pollfd fds[2] = {{fd, events, 0}, {wakeFd.get(), POLLIN, 0}};
    for (;;) {
        int waitMs = -1;
        if (!unlimited) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            // Rounded up so that a wait never ends just short of the deadline, and capped at an
            // hour so that the int cast cannot overflow; a longer wait simply polls again.
            waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, 60 * 60 * 1000));
        }
        const int count = poll(fds, 2, waitMs);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Failed;
        }
        if (fd >= 0 && fds[0].revents != 0)
            return Wait::Ready;
        if (fds[1].revents != 0)
            return Wait::Stopped;
        // Poll returned early with time left, so the loop waits again for what remains.
        if (!unlimited && Clock::now() >= deadline)
            return Wait::TimedOut;
    }
}
