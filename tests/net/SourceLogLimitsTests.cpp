// The line limits of announced servers' connections, one set per source: shared by the
// source's connections, kept for ten seconds after its last one, and bounded in number.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/SourceLogLimits.h"
#include "support/CapturedLog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct SourceLogLimitsTest : testing::Test {
    LogRateLimit& limitOf(const std::shared_ptr<LogLimitSet>& set) { return set->limit("Test lines", wxLOG_Message); }
    // Whether the limit lets a line through now; one left out is counted.
    static bool admits(LogRateLimit& limit)
    {
        bool written = false;
        limit.gate([] { return wxString("line"); }, [&](const wxString&) { written = true; });
        return written;
    }

    Clock::time_point now{};
    SourceLogLimits limits{[this] { return now; }};
};

} // namespace

// A source that reconnects within ten seconds of its last connection's end meets the limit it
// left: the line its new connection brings about is counted, not written.
TEST_F(SourceLogLimitsTest, ASourceThatReconnectsMeetsTheLimitItLeft)
{
    const struct {
        const char* name;
        Clock::duration away; // from the end of the source's last connection to its next
        bool sameLimit;
    } cases[] = {
        {"AtOnce", 0s, true},
        {"WithinTheLinger", 9s, true},
        {"AfterTheLinger", 10s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = std::string("10.0.0.") + c.name;
        LogRateLimit* first = nullptr;
        {
            const auto connection = limits.take(source);
            const auto beside = limits.take(source);
            first = &limitOf(connection);
            EXPECT_EQ(&limitOf(beside), first) << "the source's connections share it";
            EXPECT_TRUE(admits(*first));
        }
        now += c.away;
        limits.sweep();
        const auto next = limits.take(source);
        EXPECT_EQ(admits(limitOf(next)), !c.sameLimit);
        EXPECT_EQ(&limitOf(next) == first, c.sameLimit);
    }
}

// The lines a source's connections left out are counted when its limits go, ten seconds after
// its last connection; a source with a connection keeps them however long it stays.
TEST_F(SourceLogLimitsTest, TheLeftOutCountIsWrittenWhenTheSourcesLimitsGo)
{
    testsupport::CapturedLog log;
    const auto staying = limits.take("10.0.0.1");
    {
        const auto connection = limits.take("10.0.0.2");
        for (int i = 0; i < 5; ++i)
            QN_LOG_WITHIN(limitOf(connection), "line %d", i);
        for (int i = 0; i < 3; ++i)
            QN_LOG_WITHIN(limitOf(staying), "staying %d", i);
    }
    now += 9s;
    limits.sweep();
    EXPECT_EQ(log.records().size(), 2u);
    now += 1h;
    limits.sweep();
    EXPECT_EQ(limits.size(), 1u);
    ASSERT_EQ(log.records().size(), 3u);
    EXPECT_TRUE(log.records()[2].text.StartsWith("Test lines from 10.0.0.2: 4 more left out in the last "))
        << log.records()[2].text;
}

// Many sources: a new one takes the place of the source whose last connection ended first;
// when every source kept has a connection, the new one gets limits that are not kept.
TEST_F(SourceLogLimitsTest, SourcesKeptAreBounded)
{
    std::vector<std::shared_ptr<LogLimitSet>> held;
    for (std::size_t i = 0; i < SourceLogLimits::kMaxSources; ++i) {
        now += 1ms;
        limits.take("10.1." + std::to_string(i));
    }
    EXPECT_EQ(limits.size(), SourceLogLimits::kMaxSources);
    LogRateLimit& second = limitOf(limits.take("10.1.1"));
    limits.take("10.2.0");
    EXPECT_EQ(limits.size(), SourceLogLimits::kMaxSources);
    EXPECT_EQ(&limitOf(limits.take("10.1.1")), &second) << "the first source went, not the second";

    for (std::size_t i = 0; i < SourceLogLimits::kMaxSources; ++i)
        held.push_back(limits.take("10.3." + std::to_string(i)));
    const auto unkept = limits.take("10.4.0");
    EXPECT_NE(&limitOf(limits.take("10.4.0")), &limitOf(unkept));
    EXPECT_EQ(limits.size(), SourceLogLimits::kMaxSources);
}
