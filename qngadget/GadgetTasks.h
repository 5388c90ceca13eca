#pragma once
// The gadget's work that must not run on the thread that asks for it: the endpoint-0
// thread cannot stop itself, and the handling of a bus reset must not hold up the next
// event. One owned thread runs the tasks in order; stop() runs what is queued and joins it.
// A poster can wait for what it has handed off, so that its later work never overtakes it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "app/WaitQueue.h"

class GadgetTasks {
public:
    GadgetTasks();
    ~GadgetTasks();
    GadgetTasks(const GadgetTasks&) = delete;
    GadgetTasks& operator=(const GadgetTasks&) = delete;

    void post(std::function<void()> task);
    // Waits until every task posted before the call has run, or until `stop` is set (a task
    // that ends the poster waits for the poster itself, and sets it first). Whoever sets
    // `stop` calls wakeWaiters() next, which ends the wait at once.
    void awaitPosted(const std::atomic<bool>& stop);
    void wakeWaiters();
    void stop();

private:
    void run();
    void countFinished();

    WaitQueue<std::function<void()>> queue; // closed by stop()
    // Taken last: only the queue's own lock is taken while it is held.
    std::mutex countLock;
    std::condition_variable taskFinished;
    std::uint64_t posted = 0;   // tasks the queue took
    std::uint64_t finished = 0; // of those, the ones that have run
    bool stopped = false;       // set by stop(): later tasks are dropped uncounted
    std::thread thread;
};
