// Lines of one kind at most once a second, with the count of those left out, on a clock
// that the tests move.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
        QN_LOG_WITHIN(limit, "line %lld", static_cast<long long>(at.count()));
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
        QN_LOG_WITHIN(quiet, "alone");
    }
    {
        LogRateLimit limit("Flood lines", wxLOG_Warning, clock.reader());
        for (int i = 0; i < 100000; ++i)
            QN_LOG_WITHIN(limit, "flood %d", i);
        clock.now += 2600ms;
        limit.logLeftOut(); // the connection closes
        limit.logLeftOut();
    }
    {
        LogRateLimit limit("Destroyed lines", wxLOG_Error, clock.reader());
        for (int i = 0; i < 3; ++i)
            QN_LOG_WITHIN(limit, "destroyed %d", i);
    }
    const std::vector<CapturedLog::Record> records = log.records();
    ASSERT_EQ(textsOf(log), (std::vector<wxString>{"alone", "flood 0", "Flood lines: 99999 more left out in the last 3 s",
                                                    "destroyed 0", "Destroyed lines: 2 more left out in the last 1 s"}));
    EXPECT_EQ(records[2].level, wxLOG_Warning);
    EXPECT_EQ(records[4].level, wxLOG_Error);
}

struct LevelCase {
    const char* name;
    wxLogLevel level;
    bool onWorkerThread;
};

class LimitLevels : public testing::TestWithParam<LevelCase> {};

// A limit's lines, its count lines and its closing count all go out at its own level, on the
// main thread and on any other.
TEST_P(LimitLevels, EveryLineOfALimitGoesOutAtItsLevel)
{
    CapturedLog log;
    TestClock clock;
    const wxLogLevel level = GetParam().level;
    auto run = [&] {
        LogRateLimit limit("Level lines", level, clock.reader());
        QN_LOG_WITHIN(limit, "admitted %d", 1);
        QN_LOG_WITHIN(limit, "left out %d", 2);
        clock.now += 1s;
        QN_LOG_WITHIN(limit, "admitted %d", 3);
        QN_LOG_WITHIN(limit, "left out %d", 4);
        QN_LOG_WITHIN(limit, "left out %d", 5);
        limit.logLeftOut(); // the source ends
    };
    if (GetParam().onWorkerThread)
        std::thread(run).join();
    else
        run();
    const std::vector<CapturedLog::Record> records = log.records();
    EXPECT_EQ(textsOf(log), (std::vector<wxString>{"admitted 1", "admitted 3",
                                                    "Level lines: 1 more left out in the last 1 s",
                                                    "Level lines: 2 more left out in the last 1 s"}));
    for (const CapturedLog::Record& record : records)
        EXPECT_EQ(record.level, level) << record.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, LimitLevels,
                         testing::Values(LevelCase{"Error", wxLOG_Error, false},
                                         LevelCase{"Warning", wxLOG_Warning, false},
                                         LevelCase{"Message", wxLOG_Message, false},
                                         LevelCase{"Info", wxLOG_Info, false},
                                         LevelCase{"ErrorOnAWorker", wxLOG_Error, true},
                                         LevelCase{"WarningOnAWorker", wxLOG_Warning, true},
                                         LevelCase{"MessageOnAWorker", wxLOG_Message, true},
                                         LevelCase{"InfoOnAWorker", wxLOG_Info, true}),
                         [](const testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// A line left out is never built: neither its arguments nor, for a line that goes out some
// other way (a message box), its text.
TEST(LogRateLimit, ALineLeftOutIsNotBuilt)
{
    CapturedLog log;
    TestClock clock;
    LogRateLimit limit("Built lines", wxLOG_Warning, clock.reader());
    int built = 0;
    auto argument = [&] { return ++built; };
    for (int i = 0; i < 5; ++i)
        QN_LOG_WITHIN(limit, "line %d", argument());
    EXPECT_EQ(built, 1);

    std::vector<wxString> boxes;
    auto box = [&] {
        ++built;
        return wxString("box");
    };
    auto post = [&](const wxString& text) { boxes.push_back(text); };
    limit.gate(box, post);
    EXPECT_EQ(built, 1);
    clock.now += 1s;
    limit.gate(box, post);
    EXPECT_EQ(built, 2);
    EXPECT_EQ(boxes, (std::vector<wxString>{"box", "Built lines: 5 more left out in the last 1 s"}));
    EXPECT_EQ(textsOf(log), (std::vector<wxString>{"line 1"}));
}

// A connection's threads share one limit: within one second exactly one line of them all
// is written, and every other one is counted.
TEST(LogRateLimit, ThreadsSharingALimitWriteOneLineAndCountTheRest)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 10000;
    CapturedLog log;
    TestClock clock;
    LogRateLimit limit("Shared", wxLOG_Message, clock.reader());
    std::atomic<int> built{0};
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kLines; ++i)
                limit.gate([&] { return wxString::Format("line %d", ++built); }, [&](const wxString&) { ++written; });
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(built, 1);
    EXPECT_EQ(written, 1);
    limit.logLeftOut();
    EXPECT_EQ(textsOf(log), (std::vector<wxString>{
                                wxString::Format("Shared: %d more left out in the last 1 s", kThreads * kLines - 1)}));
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

// A connection's message boxes pass its own limit's gate: one left out is not built.
TEST(ConnectionLogLimits, TheGateBuildsOnlyWhatAConnectionsLimitAdmits)
{
    CapturedLog log;
    ConnectionLogLimits limits("Bind errors");
    std::vector<wxString> boxes;
    int built = 0;
    auto post = [&](std::uint16_t connectionId) {
        limits.gate(
            connectionId, [&] { return wxString::Format("box %d", ++built); },
            [&](const wxString& text) { boxes.push_back(text); });
    };
    post(1);
    post(2);
    post(1);
    post(1);
    EXPECT_EQ(built, 2);
    EXPECT_EQ(boxes, (std::vector<wxString>{"box 1", "box 2"}));
    limits.forget(1);
    EXPECT_EQ(textsOf(log).size(), 1u);
}
