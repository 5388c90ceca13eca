// The isochronous streams' own rules, without threads: the requests an IN endpoint keeps out
// and when it may ask again, the times of a batch, and the OUT packets held for a message.
#include <gtest/gtest.h>

#include "qngadget/IsoInDepth.h"
#include "qngadget/IsoOutBatch.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);

} // namespace

TEST(IsoBatchTime, IsTenPacketsAtTheEndpointsIntervalAndGivesUpAfterFourAndAMargin)
{
    struct Case {
        std::uint8_t bInterval;
        microseconds unit;
        microseconds batch;
    };
    const Case cases[] = {
        {1, microseconds(1000), milliseconds(10)},    // full speed, every frame
        {4, microseconds(125), milliseconds(10)},     // high speed, every 8 microframes
        {1, microseconds(125), microseconds(1250)},   // high speed, every microframe
        {8, microseconds(125), milliseconds(160)},    // high speed, every 16 ms
        {0, microseconds(1000), milliseconds(10)},    // out of range: the shortest
        {17, microseconds(125), microseconds(125) * 32768 * 10}, // out of range: the longest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.bInterval));
        EXPECT_EQ(isoBatchTime(c.bInterval, c.unit), c.batch);
    }
    EXPECT_EQ(isoGiveUpAfter(milliseconds(10)), milliseconds(240));
}

// Three requests go out at once; a slot comes free when the host starts on its reply's packets
// or its request is given up, at once, or a batch time after a reply without packets.
TEST(IsoInDepth, KeepsThreeRequestsOutAndPacesTheOnesAfterEmptyReplies)
{
    const milliseconds batch(10);
    IsoInDepth depth;
    EXPECT_EQ(depth.take(kStart), 3u);
    EXPECT_EQ(depth.take(kStart), 0u);
    EXPECT_EQ(depth.held(), 3u);
    EXPECT_FALSE(depth.nextFree(kStart));

    struct Step {
        const char* name;
        milliseconds at;            // from the start
        std::optional<milliseconds> freeAt; // a slot comes free from then on
        std::size_t due;            // requests that may go out at `at`
        std::size_t held;           // slots held then
    };
    const Step steps[] = {
        {"the host starts on a reply", milliseconds(1), milliseconds(1), 1, 3},
        {"a reply without packets", milliseconds(2), milliseconds(2) + batch, 0, 2},
        {"before its batch time", milliseconds(11), std::nullopt, 0, 2},
        {"at its batch time", milliseconds(12), std::nullopt, 1, 3},
        {"a request given up", milliseconds(300), milliseconds(300), 1, 3},
        {"nothing came free", milliseconds(400), std::nullopt, 0, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.freeAt)
            depth.free(kStart + *step.freeAt);
        EXPECT_EQ(depth.take(kStart + step.at), step.due);
        EXPECT_EQ(depth.held(), step.held);
    }
}

TEST(IsoInDepth, TheNextFreeSlotIsTheEarliestStillToCome)
{
    IsoInDepth depth;
    depth.take(kStart);
    depth.free(kStart + milliseconds(30));
    depth.free(kStart + milliseconds(20));
    EXPECT_EQ(depth.nextFree(kStart), kStart + milliseconds(20));
    EXPECT_EQ(depth.take(kStart + milliseconds(25)), 1u);
    EXPECT_EQ(depth.nextFree(kStart + milliseconds(25)), kStart + milliseconds(30));
}

// Requests taken over from the endpoint before hold their slots; a slot freed that nobody
// held changes nothing.
TEST(IsoInDepth, AdoptedRequestsHoldSlotsAndNoMoreThanThreeAreEverOut)
{
    struct Case {
        std::size_t adopted;
        std::size_t due;
    };
    for (const Case c : {Case{0, 3}, Case{1, 2}, Case{3, 0}, Case{5, 0}}) {
        SCOPED_TRACE(c.adopted);
        IsoInDepth depth;
        depth.adopt(c.adopted);
        EXPECT_EQ(depth.take(kStart), c.due);
        EXPECT_EQ(depth.held(), 3u);
    }
    IsoInDepth idle;
    idle.free(kStart);
    EXPECT_EQ(idle.take(kStart), 3u);
}

// Ten packets make a message; fewer are held until no packet has come for half a batch time,
// or until the stream ends.
TEST(IsoOutBatch, TenPacketsMakeAMessageAndFewerGoOnceNoneHasComeForHalfABatchTime)
{
    const milliseconds batch(10);
    IsoOutBatch held(batch);
    for (std::uint8_t i = 0; i < 9; ++i)
        EXPECT_FALSE(held.hold({i}, kStart + milliseconds(i)));
    const std::optional<IsoOutBatch::Packets> message = held.hold({9}, kStart + milliseconds(9));
    ASSERT_TRUE(message);
    ASSERT_EQ(message->size(), 10u);
    for (std::uint8_t i = 0; i < 10; ++i)
        EXPECT_EQ((*message)[i], std::vector<std::uint8_t>{i});
    EXPECT_FALSE(held.staleAt());

    EXPECT_FALSE(held.hold({}, kStart + milliseconds(20)));
    EXPECT_EQ(held.staleAt(), kStart + milliseconds(25));
    EXPECT_FALSE(held.hold({1, 2}, kStart + milliseconds(24)));
    EXPECT_EQ(held.staleAt(), kStart + milliseconds(29));
    EXPECT_FALSE(held.takeStale(kStart + milliseconds(28)));
    const std::optional<IsoOutBatch::Packets> stale = held.takeStale(kStart + milliseconds(29));
    ASSERT_TRUE(stale);
    EXPECT_EQ(*stale, (IsoOutBatch::Packets{{}, {1, 2}}));
    EXPECT_FALSE(held.takeStale(kStart + milliseconds(100)));

    EXPECT_FALSE(held.hold({7}, kStart + milliseconds(40)));
    EXPECT_EQ(held.takeHeld(), (IsoOutBatch::Packets{{7}}));
    EXPECT_FALSE(held.takeHeld());
}
