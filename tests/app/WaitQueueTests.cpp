#include "app/WaitQueue.h"

#include <gtest/gtest.h>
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
    queue.push("after the close");

    std::vector<std::string> taken;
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
    EXPECT_EQ(queue.take(more), 1);
    EXPECT_TRUE(more);
    EXPECT_EQ(queue.take(more), 2);
    EXPECT_FALSE(more) << "the end is not an entry";
    EXPECT_FALSE(queue.take(more));
    EXPECT_FALSE(more);
}

TEST(WaitQueueTest, WaitingTakerWakesForAnEntryAndForTheClose)
{
    WaitQueue<std::unique_ptr<int>> queue;
    std::vector<int> taken;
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
    queue.clear();
    EXPECT_FALSE(queue.take());
}

} // namespace
