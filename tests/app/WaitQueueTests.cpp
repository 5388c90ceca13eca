/*
 * Tests a queue that a taker drains in push order until a close, and reports the end with an empty
 * optional. The queue drops pushes made after the close, and a clear keeps the closed state. Timed
 * takes wait for an entry or the close and stop at their limit. With a weigher as its second type,
 * the queue sums the weights of waiting entries, and waitLighterThan holds a producer until that
 * sum falls below its bound or the queue closes.
 */
#include "app/WaitQueue.h"

#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The end comes after everything pushed before the close, and only then; an entry that
// looks empty is still an entry.
TEST(WaitQueueTest, TakerGetsEveryEntryPushedBeforeTheCloseThenTheEnd)
{
    WaitQueue<std::string> queue;
    queue.push("first");
    queue.push("");
    queue.push("last");
    queue.close();
    // Never taken, so the expected list below stops at "last".
    queue.push("after the close");

    std::vector<std::string> taken;
    // The loop stops only on an empty optional, so the empty string comes through as an entry.
    while (std::optional<std::string> entry = queue.take())
        taken.push_back(*entry);
    EXPECT_EQ(taken, (std::vector<std::string>{"first", "", "last"}));
    EXPECT_FALSE(queue.take()) << "the end is given again to a later take";
}

TEST(WaitQueueTest, MoreTellsWhetherEntriesWaitBehindTheOneTaken)
{
    WaitQueue<int> queue;
    queue.push(1);
    queue.push(2);
    queue.close();
    bool more = false;
    // `more` is set to whether entries remain after the one taken: after 1, entry 2 waits, so
    // true; after 2, none remains, so false.
    EXPECT_EQ(queue.take(more), 1);
    EXPECT_TRUE(more);
    EXPECT_EQ(queue.take(more), 2);
    EXPECT_FALSE(more) << "the end is not an entry";
    EXPECT_FALSE(queue.take(more));
    EXPECT_FALSE(more);
}

TEST(WaitQueueTest, WaitingTakerWakesForAnEntryAndForTheClose)
{
    // A move-only entry type, so push and take must move each entry rather than copy it.
    WaitQueue<std::unique_ptr<int>> queue;
    std::vector<int> taken;
    // The taker starts before any push, so its takes may wait on an empty queue; it stops only
    // after the close, once all 100 are taken in order.
    std::thread taker([&] {
        while (std::optional<std::unique_ptr<int>> entry = queue.take())
            taken.push_back(**entry);
    });
    for (int value = 1; value <= 100; ++value)
        queue.push(std::make_unique<int>(value));
    queue.close();
    taker.join();
    ASSERT_EQ(taken.size(), 100u);
    for (int value = 1; value <= 100; ++value)
        EXPECT_EQ(taken[value - 1], value);
}

TEST(WaitQueueTest, ClearDropsTheEntriesAndKeepsTheEnd)
{
    WaitQueue<int> queue;
    queue.push(1);
    queue.close();
    // Entry 1 is dropped but the close stays, so the take returns the end at once rather than
    // waiting.
    queue.clear();
    EXPECT_FALSE(queue.take());
}

TEST(WaitQueueTest, ATimedTakeTellsTheLimitFromTheEnd)
{
    using namespace std::chrono_literals;
    WaitQueue<int> queue;
    // A zero limit on an open, empty queue gives nothing back, while ended() stays false and so
    // tells a timeout from the end.
    EXPECT_FALSE(queue.take(0ms));
    EXPECT_FALSE(queue.ended()) << "nothing yet is not the end";

    auto taken = std::async(std::launch::async, [&] { return queue.take(10s); });
    queue.push(7);
    EXPECT_EQ(taken.get(), 7) << "a waiting timed take wakes for an entry";

    queue.push(8);
    queue.close();
    EXPECT_EQ(queue.take(0ms), 8) << "entries before the close still come";
    // After the close, an empty queue answers a 10-second take at once; the 5-second bound checks
    // that it did not wait.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.take(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the end does not wait for the limit";
    EXPECT_TRUE(queue.ended());
}

// Weighs a string by its length, so the queue's weight is the sum of the lengths of its waiting
// entries.
struct Length {
    std::size_t operator()(const std::string& text) const { return text.size(); }
};

// A producer holds back while the entries waiting weigh too much and goes on once a take
// has lightened them; a close lets it go too.
TEST(WaitQueueTest, AProducerWaitsUntilTheEntriesWaitingWeighLessThanItsBound)
{
    using namespace std::chrono_literals;
    WaitQueue<std::string, Length> queue;
    queue.push("12345");
    queue.push("678");
    // 5 + 3 = 8.
    EXPECT_EQ(queue.weighed(), 8u);
    // 8 < 9 holds already; 8 is not below 8, so the second wait gives up after 50ms.
    EXPECT_TRUE(queue.waitLighterThan(9, 0ms));
    EXPECT_FALSE(queue.waitLighterThan(8, 50ms)) << "the bound is not reached";

    auto producer = std::async(std::launch::async, [&] { return queue.waitLighterThan(8, 10s); });
    EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout);
    // Taking the 5-byte entry leaves 3, below 8, which wakes the producer with true.
    EXPECT_EQ(queue.take(), "12345");
    EXPECT_TRUE(producer.get());
    EXPECT_EQ(queue.weighed(), 3u);

    queue.clear();
    EXPECT_EQ(queue.weighed(), 0u);
    queue.push("123456789");
    // Weight 9 never falls below 1 while the entry waits, so only the close lets this producer go,
    // still with true.
    auto closedOn = std::async(std::launch::async, [&] { return queue.waitLighterThan(1, 10s); });
    queue.close();
    EXPECT_TRUE(closedOn.get());
}

} // namespace
