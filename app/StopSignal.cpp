#include "app/StopSignal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <vector>

int StopSignal::open()
{
    isRaised = false;
    wakeFd = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return wakeFd ? 0 : errno;
}

void StopSignal::raise()
{
    isRaised = true;
    // The counter is never read back, so the descriptor stays readable from now on.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd.get(), &one, sizeof one);
}

StopSignal::Wait StopSignal::waitFor(int fd, short events, std::chrono::milliseconds timeout) const
{
    pollfd entry{fd, events, 0};
    return waitForAny({&entry, 1}, timeout);
}

StopSignal::Wait StopSignal::waitForAny(std::span<pollfd> entries, std::chrono::milliseconds timeout) const
{
    using Clock = std::chrono::steady_clock;
    const bool unlimited = timeout.count() < 0;
    const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    std::vector<pollfd> fds(entries.begin(), entries.end());
    fds.push_back({wakeFd.get(), POLLIN, 0});
    for (;;) {
        int waitMs = -1;
        if (!unlimited) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, 60 * 60 * 1000));
        }
        const int count = poll(fds.data(), fds.size(), waitMs);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Failed;
        }
        bool ready = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            entries[i].revents = fds[i].fd >= 0 ? fds[i].revents : 0;
            ready = ready || entries[i].revents != 0;
        }
        if (ready)
            return Wait::Ready;
        if (fds.back().revents != 0)
            return Wait::Stopped;
        if (!unlimited && Clock::now() >= deadline)
            return Wait::TimedOut;
    }
}
