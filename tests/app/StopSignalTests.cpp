// The stop of waits on descriptors and the poll timeout that every wait until a deadline
// takes, with real pipes.
#include "app/StopSignal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>

#include "app/PollTimeout.h"
#include "app/UniqueFd.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Opens a pipe for a test. If pipe fails, both ends stay empty, which the tests check before using
// the reader.
struct Pipe {
    Pipe()
    {
        int ends[2];
        if (pipe(ends) == 0) {
            reader = UniqueFd(ends[0]);
            writer = UniqueFd(ends[1]);
        }
    }
    UniqueFd reader;
    UniqueFd writer;
};

} // namespace

// The time left is rounded up to whole milliseconds, so 1ns and 999us give 1 while 1ms plus 1ns
// gives 2. A deadline that is now or past gives 0. Twenty days, 1,728,000,000 ms, still fits in an
// int, but thirty days, 2,592,000,000 ms, is above INT_MAX and is clamped, as is having no
// deadline.
TEST(PollTimeout, RoundsTheTimeLeftUpAndNeverBelowNothing)
{
    const Clock::time_point now = Clock::now();
    const struct {
        const char* name;
        Clock::duration left;
        int timeout;
    } cases[] = {
        {"passed long ago", -5s, 0},
        {"passed a nanosecond ago", -1ns, 0},
        {"due now", 0ns, 0},
        {"a nanosecond left", 1ns, 1},
        {"under a millisecond left", 999us, 1},
        {"a millisecond left", 1ms, 1},
        {"a little over a millisecond left", 1ms + 1ns, 2},
        {"seconds left", 2500ms, 2500},
        {"far", std::chrono::hours(24 * 20), 24 * 20 * 3600 * 1000},
        {"beyond what an int holds", std::chrono::hours(24 * 30), INT_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pollTimeoutUntil(now + c.left, now), c.timeout) << c.name;
    EXPECT_EQ(pollTimeoutUntil(StopSignal::kNoDeadline, now), INT_MAX) << "no deadline";
}

TEST(StopSignal, AWaitEndsAtItsDeadlineNeverBefore)
{
    StopSignal stop;
    ASSERT_EQ(stop.restart(), 0);
    Pipe silent;
    ASSERT_TRUE(silent.reader);
    // Nothing is written to this pipe, so each wait must time out. The extra 300us puts the
    // deadline between whole milliseconds, where rounding down would wake early. pauseFor returns
    // false when its time runs out with no stop.
    for (const auto limit : {0ms, 1ms, 30ms}) {
        const Clock::time_point deadline = Clock::now() + limit + 300us;
        EXPECT_EQ(stop.waitUntil(silent.reader.get(), POLLIN, deadline), StopSignal::Wait::TimedOut) << limit.count();
        EXPECT_GE(Clock::now(), deadline) << limit.count();
        EXPECT_FALSE(stop.pauseFor(limit)) << limit.count();
    }
}

TEST(StopSignal, AStopEndsEveryWaitAtOnceUntilRestartedAndAReadyDescriptorWins)
{
    StopSignal stop;
    ASSERT_EQ(stop.restart(), 0);
    Pipe pipe;
    ASSERT_TRUE(pipe.reader);

    // The stop comes from another thread while this one waits with no deadline. The 10s bound only
    // catches a wait that never ended.
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(50ms);
        stop.stop();
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(stop.waitUntil(pipe.reader.get(), POLLIN, StopSignal::kNoDeadline), StopSignal::Wait::Stopped);
    EXPECT_LT(Clock::now() - start, 10s);
    stopper.join();
    EXPECT_TRUE(stop.isStopped());
    // Stopped: later waits and pauses end at once.
    start = Clock::now();
    // Once stopped, a wait returns Stopped at once although nothing is ready, and pauseFor returns
    // true instead of sleeping.
    EXPECT_EQ(stop.waitFor(pipe.reader.get(), POLLIN, 60s), StopSignal::Wait::Stopped);
    EXPECT_TRUE(stop.pauseFor(60s));
    EXPECT_LT(Clock::now() - start, 10s);

    // A descriptor that shows its event is Ready even after the stop.
    ASSERT_EQ(write(pipe.writer.get(), "x", 1), 1);
    // poll skips an entry with a negative descriptor and leaves its revents at 0. So only the
    // readable pipe reports POLLIN, and the wait is Ready despite the stop.
    pollfd entries[] = {{-1, POLLIN, 0}, {pipe.reader.get(), POLLIN, 0}};
    EXPECT_EQ(stop.waitFor(entries, 60s), StopSignal::Wait::Ready);
    EXPECT_EQ(entries[0].revents, 0);
    EXPECT_EQ(entries[1].revents, POLLIN);

    // restart clears the stop, so pauses run their full time again.
    ASSERT_EQ(stop.restart(), 0);
    EXPECT_FALSE(stop.isStopped());
    EXPECT_FALSE(stop.pauseFor(1ms));
}
