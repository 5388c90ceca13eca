/*
 * Wraps a nonblocking eventfd counter: signal adds one so that a poll on fd reports it readable,
 * and drain reads the counter back to zero.
 */
#include "fakeserver/Wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace fakeserver {

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (fd_.get() < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

void Wakeup::signal()
{
    const std::uint64_t one = 1;
    // A failed write is ignored.
    [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof(one));
}

void Wakeup::drain()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd_.get(), &count, sizeof(count));
}

}  // namespace fakeserver
