/*
 * Tests StoppableWait and ActionTimer. StoppableWait's timed wait ends early on stop() and keeps a
 * wake() for the next wait. ActionTimer runs scheduled callbacks on one thread that starts with
 * the first action, soonest first, keyed by action kind and device, so a new schedule replaces the
 * waiting one of its key. The tests also cover cancel, takePending and stop, an action that
 * schedules another from the timer's thread, and a thread that cannot start, through an injected
 * start function and through a real thread limit in a forked child.
 */
#include "app/ActionTimer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/StoppableWait.h"
#include "support/CapturedLog.h"
#include "support/WaitUntil.h"

using testsupport::CapturedLog;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Counts the process's threads as the entries of /proc/self/task, one per thread on Linux.
std::size_t threadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// What the actions did, in order, from the timer's thread.
class Journal {
public:
    // The returned action appends value under the lock: actions run on the timer's thread while
    // the test reads seen() from its own, so both sides lock.
    std::function<void()> note(int value)
    {
        return [this, value] {
            std::lock_guard<std::mutex> guard(lock);
            entries.push_back(value);
        };
    }
    // Returns a copy, so callers compare it without holding the lock.
    std::vector<int> seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return entries;
    }

private:
    std::mutex lock;
    std::vector<int> entries;
};

TEST(StoppableWait, WaitsItsTimeAndAStopEndsItAtOnce)
{
    StoppableWait wait;
    auto start = Clock::now();
    // Without a stop the wait runs its full 50 ms and returns false.
    EXPECT_FALSE(wait.waitFor(50ms));
    EXPECT_GE(Clock::now() - start, 50ms);

    std::thread stopper([&wait] {
        std::this_thread::sleep_for(50ms);
        wait.stop();
    });
    start = Clock::now();
    // stop() after about 50 ms ends the wait with true long before 60 s; the 10 s bound leaves
    // room for a loaded machine.
    EXPECT_TRUE(wait.waitFor(60s));
    EXPECT_LT(Clock::now() - start, 10s);
    stopper.join();
    EXPECT_TRUE(wait.waitFor(60s)); // stopped: at once

    // restart() clears the stop, so a short wait times out with false again.
    wait.restart();
    EXPECT_FALSE(wait.waitFor(1ms));
}

TEST(StoppableWait, AWakeIsKeptForTheNextWait)
{
    StoppableWait wait;
    wait.wake();
    const auto start = Clock::now();
    // The earlier wake() ends this wait at once, yet unlike a stop it returns false and leaves
    // isStopped() false.
    EXPECT_FALSE(wait.waitFor(60s));
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE(wait.isStopped());
}

TEST(ActionTimer, ANewActionReplacesTheWaitingOneOfItsKindAndDevice)
{
    Journal journal;
    ActionTimer timer;
    EXPECT_FALSE(timer.threadStarted()); // no thread before the first action
    // Keys are kind plus device: the second powerOn for {1, 7} replaces this one, while the
    // autoUse for {1, 7} and the powerOn for {2, 7} are keys of their own, giving three pending.
    ASSERT_TRUE(timer.schedule(DelayedAction::powerOn, {1, 7}, 60s, journal.note(1)));
    ASSERT_TRUE(timer.schedule(DelayedAction::powerOn, {1, 7}, 100ms, journal.note(2)));
    ASSERT_TRUE(timer.schedule(DelayedAction::autoUse, {1, 7}, 150ms, journal.note(3)));
    ASSERT_TRUE(timer.schedule(DelayedAction::powerOn, {2, 7}, 50ms, journal.note(4)));
    EXPECT_EQ(timer.pendingCount(), 3u);
    // Run order follows due time: 50 ms (4), then 100 ms (2), then 150 ms (3).
    ASSERT_TRUE(testsupport::waitUntil([&] { return journal.seen().size() == 3; }, 10s));
    EXPECT_EQ(journal.seen(), (std::vector<int>{4, 2, 3})); // soonest first; 1 was replaced
    EXPECT_EQ(timer.pendingCount(), 0u);
}

TEST(ActionTimer, CancelTakeAndStop)
{
    Journal journal;
    ActionTimer timer;
    ASSERT_TRUE(timer.schedule(DelayedAction::powerOn, {1, 2}, 60s, journal.note(1)));
    ASSERT_TRUE(timer.schedule(DelayedAction::powerOn, {1, 1}, 50s, journal.note(2)));
    ASSERT_TRUE(timer.schedule(DelayedAction::bindRetry, {1, 1}, 60s, journal.note(3)));
    ASSERT_TRUE(timer.schedule(DelayedAction::autoUse, {1, 1}, 60s, journal.note(4)));
    // The second cancel of the same key finds nothing and returns false.
    EXPECT_TRUE(timer.cancel(DelayedAction::autoUse, {1, 1}));
    EXPECT_FALSE(timer.cancel(DelayedAction::autoUse, {1, 1}));
    // takePending removes every waiting action of that kind and returns their devices, here {1,
    // 1}, due in 50 s, before {1, 2}, due in 60 s; only the bindRetry stays pending.
    EXPECT_EQ(timer.takePending(DelayedAction::powerOn), (std::vector<DeviceId>{{1, 1}, {1, 2}}));
    EXPECT_EQ(timer.pendingCount(), 1u);

    const auto start = Clock::now();
    // stop() must not wait out the 60 s action: it drops it unrun, ends the thread and refuses
    // later schedules.
    timer.stop();
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE(timer.threadStarted());
    EXPECT_EQ(timer.pendingCount(), 0u);
    EXPECT_FALSE(timer.schedule(DelayedAction::autoUse, {1, 1}, 0s, journal.note(5)));
    EXPECT_TRUE(journal.seen().empty());
}

// An action may schedule the next one from the timer's own thread.
TEST(ActionTimer, AnActionSchedulesAnother)
{
    Journal journal;
    ActionTimer timer;
    auto second = journal.note(2);
    ASSERT_TRUE(timer.schedule(DelayedAction::autoUse, {1, 1}, 0s, [&] {
        journal.note(1)();
        // Schedules from inside a running action, on the timer's thread; the journal reaches two
        // entries only if this call neither blocks nor is lost.
        timer.schedule(DelayedAction::autoUse, {1, 1}, 10ms, second);
    }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return journal.seen().size() == 2; }, 10s));
}

TEST(ActionTimer, AThreadThatCannotStartFailsThatActionOnly)
{
    int starts = 0;
    // The injected start function fails the first start with EAGAIN and starts a real thread from
    // then on.
    ActionTimer timer([&starts](std::thread& thread, std::function<void()> routine) {
        if (++starts == 1)
            return EAGAIN;
        thread = std::thread(std::move(routine));
        return 0;
    });
    Journal journal;
    CapturedLog log;
    EXPECT_FALSE(timer.schedule(DelayedAction::powerOn, {1, 1}, 0s, journal.note(1)));
    // The log gives the errno, 11 being EAGAIN on Linux, followed by its text.
    EXPECT_TRUE(log.containsPart("Cannot start the delayed-action thread, error 11 ("));
    EXPECT_EQ(timer.pendingCount(), 0u);
    // The failed attempt left nothing pending, and this schedule tries to start the thread anew.
    EXPECT_TRUE(timer.schedule(DelayedAction::powerOn, {1, 1}, 0s, journal.note(2)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !journal.seen().empty(); }, 10s));
    EXPECT_EQ(journal.seen(), std::vector<int>{2});
}

// The process's real thread limit: a child that has dropped root (whom the limit does not
// bind) and allows its user no further thread.
TEST(ActionTimer, AtTheThreadLimitTheProcessGoesOn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    // Forked so that dropping root and the thread limit touch only the child; its exit code names
    // the step that failed, 0 meaning the action ran.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        getrlimit(RLIMIT_NPROC, &limit);
        // A soft RLIMIT_NPROC of 1 under the unchanged hard limit, so the child can raise it back
        // later without root.
        const rlimit none{1, limit.rlim_max};
        // setgid comes before setuid, because once the user is no longer root the group can no
        // longer be changed.
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(10);
        std::atomic<bool> ran{false};
        ActionTimer timer;
        if (timer.schedule(DelayedAction::powerOn, {1, 1}, 0s, [&ran] { ran = true; }))
            _exit(11);
        if (timer.threadStarted() || timer.pendingCount() != 0)
            _exit(12);
        // With the limit restored the timer must start its thread and run the action; the loop
        // waits up to 1000 × 10 ms = 10 s for it.
        if (setrlimit(RLIMIT_NPROC, &limit) != 0 ||
            !timer.schedule(DelayedAction::powerOn, {1, 1}, 0s, [&ran] { ran = true; }))
            _exit(13);
        for (int i = 0; i < 1000 && !ran; ++i)
            std::this_thread::sleep_for(10ms);
        timer.stop();
        _exit(ran ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ActionTimer, ManyActionsShareOneThread)
{
    ActionTimer timer;
    Journal journal;
    ASSERT_TRUE(timer.schedule(DelayedAction::autoUse, {1, 0}, 60s, journal.note(0)));
    // Counted after the first schedule, so the timer's thread already exists; the 200 further
    // actions must add none.
    const std::size_t before = threadCount();
    for (std::uint32_t address = 1; address <= 200; ++address)
        ASSERT_TRUE(timer.schedule(DelayedAction::autoUse, {1, address}, 60s, journal.note(int(address))));
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(timer.pendingCount(), 201u);
}

} // namespace
