#pragma once
// The gadget's work that must not run on the thread that asks for it: the endpoint-0
// thread cannot stop itself, and the handling of a bus reset must not hold up the next
// event. One owned thread runs the tasks in order; stop() runs what is queued and joins it.

#include <functional>
#include <thread>

#include "app/WaitQueue.h"

class GadgetTasks {
public:
    GadgetTasks();
    ~GadgetTasks();
    GadgetTasks(const GadgetTasks&) = delete;
    GadgetTasks& operator=(const GadgetTasks&) = delete;

    void post(std::function<void()> task);
    void stop();

private:
    void run();

    WaitQueue<std::function<void()>> queue; // closed by stop()
    std::thread thread;
};
