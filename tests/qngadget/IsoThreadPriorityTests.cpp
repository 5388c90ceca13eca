// The real-time priority of isochronous endpoint threads, on real threads of this process:
// taken where the process may, refused with one log line where it may not.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "qngadget/IsoThreadPriority.h"
#include "support/CapturedLog.h"

namespace {

struct Scheduling {
    int result = -1;
    int policy = -1;
    int priority = -1;
};

// Raises a new thread and reads back how it is scheduled; `beforehand` runs on it first.
template <typename Before>
Scheduling raisedThread(IsoThreadPriority& priority, Before beforehand)
{
    Scheduling seen;
    std::thread thread([&] {
        beforehand();
        seen.result = priority.raiseCallingThread();
        sched_param parameters = {};
        pthread_getschedparam(pthread_self(), &seen.policy, &parameters);
        seen.priority = parameters.sched_priority;
    });
    thread.join();
    return seen;
}

// Takes CAP_SYS_NICE from the calling thread alone (capabilities are per thread; the raw
// call leaves the other threads as they are).
void dropNiceCapability()
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

} // namespace

TEST(IsoThreadPriority, AThreadThatMayRunsUnderFifoAtTheLowRealTimePriority)
{
    IsoThreadPriority priority;
    const Scheduling seen = raisedThread(priority, [] {});
    if (seen.result != 0)
        GTEST_SKIP() << "this process may not take real-time priorities";
    EXPECT_EQ(seen.policy, SCHED_FIFO);
    EXPECT_EQ(seen.priority, kIsoThreadPriority);
    // The thread that started it stays as it was.
    int policy = -1;
    sched_param parameters = {};
    pthread_getschedparam(pthread_self(), &policy, &parameters);
    EXPECT_EQ(policy, SCHED_OTHER);
}

TEST(IsoThreadPriority, ThreadsThatMayNotStayAsTheyWereAndTheFirstLogsWhy)
{
    // Neither the capability nor the resource limit lets them (each test has its own process).
    rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &limit), 0);
    limit.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &limit), 0);
    testsupport::CapturedLog log;
    IsoThreadPriority priority;
    for (int thread = 0; thread < 3; ++thread) {
        const Scheduling seen = raisedThread(priority, dropNiceCapability);
        EXPECT_EQ(seen.result, EPERM);
        EXPECT_EQ(seen.policy, SCHED_OTHER);
        EXPECT_EQ(seen.priority, 0);
    }
    ASSERT_EQ(log.count(), 1u);
    EXPECT_EQ(log.records()[0].level, wxLOG_Warning);
    EXPECT_TRUE(log.containsPart("real-time priority 10 refused, error 1 ("));
}
