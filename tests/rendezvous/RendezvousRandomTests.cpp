// The kernel fallback of the rendezvous random bytes, against a scripted stand-in for
// getrandom().
#include "net/rendezvous/RendezvousRandom.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// One answer of the stand-in: bytes given, or -1 with an error number.
struct Answer {
    ssize_t result;
    int error;
};

std::vector<Answer> script;
std::size_t calls = 0;

ssize_t scriptedSource(void* out, std::size_t length, unsigned int)
{
    // Past the end of the script every call fails with ENOSYS, so a source asked too often ends
    // with that error.
    const Answer answer = calls < script.size() ? script[calls] : Answer{-1, ENOSYS};
    ++calls;
    if (answer.result < 0) {
        errno = answer.error;
        return -1;
    }
    const auto given = std::min<std::size_t>(static_cast<std::size_t>(answer.result), length);
    // 0xA5 marks the bytes written, so the test can tell a filled buffer from the zeroed one.
    std::memset(out, 0xA5, given);
    return static_cast<ssize_t>(given);
}

TEST(RendezvousRandomTest, TheKernelIsAskedAgainOnlyWhenInterruptedOrNotReady)
{
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        int result;
        std::size_t calls;
    };
    // Worked case: "filled in two parts" gives 3 bytes and then 1, 4 in all, over two calls. A
    // first answer of 0 bytes ends at once with EIO, and ENOSYS is not retried.
    const Case cases[] = {
        {"interrupted, then filled", {{-1, EINTR}, {4, 0}}, 0, 2},
        {"not ready, then filled", {{-1, EAGAIN}, {-1, EAGAIN}, {4, 0}}, 0, 3},
        {"filled in two parts", {{3, 0}, {1, 0}}, 0, 2},
        {"not there", {{-1, ENOSYS}, {4, 0}}, ENOSYS, 1},
        {"refused after a part", {{2, 0}, {-1, EPERM}}, EPERM, 2},
        {"nothing given", {{0, 0}, {4, 0}}, EIO, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = c.answers;
        calls = 0;
        std::uint8_t bytes[4] = {};
        EXPECT_EQ(rendezvousKernelRandom(bytes, scriptedSource), c.result);
        EXPECT_EQ(calls, c.calls);
        // Only a success must have reached the buffer's last byte.
        if (c.result == 0) {
            EXPECT_EQ(bytes[3], 0xA5);
        }
    }
}

} // namespace
