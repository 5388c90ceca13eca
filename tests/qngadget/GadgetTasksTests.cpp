// The task thread of the gadget: tasks run in order, and a poster can wait for what it
// handed off without waiting past its own stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qngadget/GadgetTasks.h"

TEST(GadgetTasks, APosterWaitsForItsTasksOrItsStop)
{
    GadgetTasks tasks;
    std::atomic<bool> released{false};
    std::atomic<bool> ran{false};
    tasks.post([&] {
        while (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    tasks.post([&] { ran = true; });

    // The waiter is let go by its stop flag while the first task still runs.
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        tasks.wakeWaiters();
    });
    tasks.awaitPosted(stop);
    stopper.join();
    EXPECT_FALSE(ran);

    // Without a stop it returns only once both have run.
    released = true;
    const std::atomic<bool> never{false};
    tasks.awaitPosted(never);
    EXPECT_TRUE(ran);

    // After stop() nothing more is taken, and waiting does not hang on a dropped task.
    tasks.stop();
    tasks.post([] {});
    tasks.awaitPosted(never);
}
