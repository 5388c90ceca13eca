#pragma once
// The threads that ask for a device to be used after a delay (auto-use with a delay, and
// retries of a failed bind). Each one waits out its delay and posts the use request; the
// owner wakes and joins them all when the client shuts down.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "app/DeviceId.h"

// Asks at once for the device to be used, as a USE command does.
void postRequestUseDevice(DeviceId device);

class DelayedUseThreads {
public:
    DelayedUseThreads() = default;
    DelayedUseThreads(const DelayedUseThreads&) = delete;
    DelayedUseThreads& operator=(const DelayedUseThreads&) = delete;
    ~DelayedUseThreads();

    // Posts EVT_REQUEST_USE_DEVICE for the device after `delaySeconds` (at once when it is not
    // positive) from a thread of its own. Nothing once stopAll has run.
    void start(DeviceId device, std::int32_t delaySeconds);

    // Ends every waiting thread without its request and joins them all.
    void stopAll();

    // Threads started and not yet joined.
    std::size_t count();

private:
    struct Worker {
        std::thread thread;
        bool finished = false;
    };

    void delayedUseDeviceThreadRoutine(DeviceId device, std::int32_t delaySeconds, Worker& self);
    // Callers hold `lock`.
    void joinFinished();

    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::list<Worker> workers;
};
