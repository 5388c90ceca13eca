/*
 * Runs posted tasks one after another on a thread started at construction, and keeps count under
 * countLock of how many tasks were accepted and how many have run. awaitPosted() waits on those
 * counts. stop() refuses further posts, closes the queue so the thread drains what is already
 * queued, and then joins it.
 */
#include "qngadget/GadgetTasks.h"

GadgetTasks::GadgetTasks() : thread(&GadgetTasks::run, this)
{
}

GadgetTasks::~GadgetTasks()
{
    stop();
}

void GadgetTasks::post(std::function<void()> task)
{
    std::lock_guard<std::mutex> guard(countLock);
    if (stopped)
        return;
    ++posted;
    queue.push(std::move(task));
}

void GadgetTasks::awaitPosted(const std::atomic<bool>& stop)
{
    std::unique_lock<std::mutex> guard(countLock);
    // The target is fixed on entry, so tasks posted during the wait never lengthen it.
    const std::uint64_t target = posted;
    taskFinished.wait(guard, [&] { return finished >= target || stop; });
}

void GadgetTasks::wakeWaiters()
{
    std::lock_guard<std::mutex> guard(countLock); // a waiter is in its wait or sees the flag
    taskFinished.notify_all();
}

void GadgetTasks::stop()
{
    {
        std::lock_guard<std::mutex> guard(countLock);
        if (stopped)
            return;
        stopped = true;
        queue.close();
    }
    thread.join();
}

void GadgetTasks::run()
{
    while (std::optional<std::function<void()>> task = queue.take()) {
        (*task)();
        countFinished();
    }
}

void GadgetTasks::countFinished()
{
    std::lock_guard<std::mutex> guard(countLock);
    ++finished;
    taskFinished.notify_all();
}
