#include "qngadget/sim/WaitQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "app/PollTimeout.h"

namespace usbsim {

namespace {

// The calling thread's eventfd, closed when the thread ends.
class ThreadWakeFd {
public:
    ThreadWakeFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~ThreadWakeFd() { close(fd_); }
    ThreadWakeFd(const ThreadWakeFd&) = delete;
    ThreadWakeFd& operator=(const ThreadWakeFd&) = delete;

    int fd() const { return fd_; }

private:
    const int fd_;
};

int threadWakeFd()
{
    thread_local ThreadWakeFd wake;
    return wake.fd();
}

// Wake-ups from earlier waits would only cost a spurious check; draining keeps them few.
void drain(int fd)
{
    std::uint64_t count = 0;
    while (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
    }
}

// poll()'s time-out: none without a deadline.
int pollTimeout(Deadline deadline)
{
    return deadline ? pollTimeoutUntil(*deadline) : -1;
}

} // namespace

void WaitQueue::wake(const Waiter& waiter)
{
    const std::uint64_t one = 1;
    // Only a counter at its limit fails, and such a thread is awake anyway.
    [[maybe_unused]] const auto written = write(waiter.fd, &one, sizeof one);
}

void WaitQueue::wakeAll()
{
    for (const Waiter& waiter : waiting_)
        wake(waiter);
}

void WaitQueue::wakeFor(const void* subject)
{
    for (const Waiter& waiter : waiting_) {
        if (waiter.subject == nullptr || waiter.subject == subject)
            wake(waiter);
    }
}

WaitOutcome WaitQueue::block(std::unique_lock<std::mutex>& lock, Deadline deadline, bool interruptible,
                             const void* subject)
{
    const int fd = threadWakeFd();
    drain(fd);
    waiting_.push_back({fd, subject});
    lock.unlock();
    pollfd wake{fd, POLLIN, 0};
    const int polled = poll(&wake, 1, pollTimeout(deadline));
    const int pollError = errno;
    lock.lock();
    waiting_.erase(
        std::find_if(waiting_.begin(), waiting_.end(), [fd](const Waiter& waiter) { return waiter.fd == fd; }));
    if (polled < 0 && pollError == EINTR && interruptible)
        return WaitOutcome::interrupted;
    if (polled == 0 && deadline && Clock::now() >= *deadline)
        return WaitOutcome::timedOut;
    return WaitOutcome::ready;
}

} // namespace usbsim
