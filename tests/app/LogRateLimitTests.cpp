// Lines of one kind at most once a second, with the count of those left out, on a clock
// that the tests move.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "app/LogRateLimit.h"
#include "support/CapturedLog.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CapturedLog;
using Clock = std::chrono::steady_clock;

struct TestClock {
    Clock::time_point now{};
    LogRateLimit::Clock reader()
    {
        return [this] { return now; };
    }
};

std::vector<wxString> textsOf(CapturedLog& log)
{
    std::vector<wxString> texts;
    for (const CapturedLog::Record& record : log.records())
        texts.push_back(record.text);
    return texts;
}

struct TimingCase {
    const char* name;
    std::vector<std::chrono::milliseconds> lineTimes;
    std::vector<wxString> written;
};

class LineTimings : public testing::TestWithParam<TimingCase> {};

} // namespace

// Each line is "line <its time in ms>"; what is written, count lines included.
TEST_P(LineTimings, WriteOneLineASecondAndCountTheOthers)
{
    CapturedLog log;
    TestClock clock;
    LogRateLimit limit("Test lines", wxLOG_Warning, clock.reader());
    for (const auto at : GetParam().lineTimes) {
        clock.now = Clock::time_point(at);
        QN_LOG_LIMITED(limit, QN_LOG_WARNING, "line %lld", static_cast<long long>(at.count()));
    }
    EXPECT_EQ(textsOf(log), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineTimings,
    testing::Values(
        TimingCase{"FirstLineAtOnce", {0ms}, {"line 0"}},
        TimingCase{"ASecondApartBothWritten", {0ms, 1000ms}, {"line 0", "line 1000"}},
        TimingCase{"WithinTheSecondCountedWithTheNext",
                   {0ms, 1ms, 500ms, 999ms, 1000ms},
                   {"line 0", "line 1000", "Test lines: 3 more left out in the last 1 s"}},
        // The second is counted from the last line written, not from the first left out.
        TimingCase{"TheSecondRunsFromTheLastWritten",
                   {0ms, 900ms, 1100ms, 1900ms, 2099ms, 2100ms},
                   {"line 0", "line 1100", "Test lines: 1 more left out in the last 1 s", "line 2100",
                    "Test lines: 2 more left out in the last 1 s"}},
        TimingCase{"TheSpanIsInTheNearestSeconds",
                   {0ms, 10ms, 3400ms, 3410ms, 5100ms},
                   {"line 0", "line 3400", "Test lines: 1 more left out in the last 3 s", "line 5100",
                    "Test lines: 1 more left out in the last 2 s"}}),
    [](const testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

// A source that ends writes what its lines left out at its level, once; none when nothing was.
TEST(LogRateLimit, CountsWhatWasLeftOutWhenTheSourceEnds)
{
    CapturedLog log;
    TestClock clock;
    {
        LogRateLimit quiet("Quiet lines", wxLOG_Warning, clock.reader());
        QN_LOG_LIMITED(quiet, QN_LOG_WARNING, "alone");
    }
    {
        LogRateLimit limit("Flood lines", wxLOG_Warning, clock.reader());
        for (int i = 0; i < 100000; ++i)
            QN_LOG_LIMITED(limit, QN_LOG_WARNING, "flood %d", i);
        clock.now += 2600ms;
        limit.logLeftOut(); // the connection closes
        limit.logLeftOut();
    }
    {
        LogRateLimit limit("Destroyed lines", wxLOG_Error, clock.reader());
        for (int i = 0; i < 3; ++i)
            QN_LOG_LIMITED(limit, QN_LOG_ERROR, "destroyed %d", i);
    }
    const std::vector<CapturedLog::Record> records = log.records();
    ASSERT_EQ(textsOf(log), (std::vector<wxString>{"alone", "flood 0", "Flood lines: 99999 more left out in the last 3 s",
                                                    "destroyed 0", "Destroyed lines: 2 more left out in the last 1 s"}));
    EXPECT_EQ(records[2].level, wxLOG_Warning);
    EXPECT_EQ(records[4].level, wxLOG_Error);
}

// An owner that writes the count its own way takes it, and the count starts anew.
TEST(LogRateLimit, TakenCountStartsAnew)
{
    TestClock clock;
    LogRateLimit limit("Notices", wxLOG_Message, clock.reader());
    EXPECT_EQ(limit.takeLeftOut(), "");
    EXPECT_EQ(limit.admit(), wxString());
    EXPECT_EQ(limit.admit(), std::nullopt);
    EXPECT_EQ(limit.admit(), std::nullopt);
    EXPECT_EQ(limit.takeLeftOut(), "Notices: 2 more left out in the last 1 s");
    EXPECT_EQ(limit.takeLeftOut(), "");
    clock.now += 1s;
    EXPECT_EQ(limit.admit(), wxString());
}

// A connection's threads share one limit: within one second exactly one line of them all
// is written, and every other one is counted.
TEST(LogRateLimit, ThreadsSharingALimitWriteOneLineAndCountTheRest)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 10000;
    TestClock clock;
    LogRateLimit limit("Shared", wxLOG_Message, clock.reader());
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kLines; ++i)
                admitted += limit.admit() ? 1 : 0;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(admitted, 1);
    EXPECT_EQ(limit.takeLeftOut(),
              wxString::Format("Shared: %d more left out in the last 1 s", kThreads * kLines - 1));
}

// One connection's lines never hold back another's; a connection that has gone writes its
// count and starts anew should its id come back.
TEST(ConnectionLogLimits, EachConnectionHasItsOwnLimitUntilItIsForgotten)
{
    CapturedLog log;
    ConnectionLogLimits limits("Hook lines");
    EXPECT_TRUE(limits.admit(1));
    EXPECT_TRUE(limits.admit(2)) << "another connection";
    EXPECT_FALSE(limits.admit(1));
    EXPECT_FALSE(limits.admit(1));
    limits.forget(2);
    EXPECT_EQ(log.count(), 0u) << "nothing was left out of connection 2";
    limits.forget(1);
    ASSERT_EQ(log.count(), 1u);
    EXPECT_TRUE(textsOf(log)[0].StartsWith("Hook lines on connection 1: 2 more left out in the last"))
        << textsOf(log)[0];
    EXPECT_EQ(limits.admit(1), wxString()) << "a new limit";
    limits.forget(7); // never seen
}
