/*
 * Posts a delayed use request for a device from its own thread; `lock` guards the worker list,
 * `stopping` and the `finished` flags. start reaps finished threads first, and stopAll, also run
 * by the destructor, wakes and joins the rest.
 */
#include "app/service/DelayedUseThreads.h"

#include <chrono>

#include "app/SerializablePayloads.h"
#include "app/ThreadEvents.h"

void postRequestUseDevice(DeviceId device)
{
    postPayloadEvent(EVT_REQUEST_USE_DEVICE, QualifiedAddressPayload(device));
}

DelayedUseThreads::~DelayedUseThreads()
{
    stopAll();
}

void DelayedUseThreads::start(DeviceId device, std::int32_t delaySeconds)
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopping)
        return;
    joinFinished();
    // A std::list keeps each entry at one address while others come and go, so the thread's
    // reference stays good.
    Worker& worker = workers.emplace_back();
    // The new thread first waits for `lock`, so it sees its entry complete.
    worker.thread =
        std::thread(&DelayedUseThreads::delayedUseDeviceThreadRoutine, this, device, delaySeconds, std::ref(worker));
}

void DelayedUseThreads::joinFinished()
{
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->finished) {
            it->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

void DelayedUseThreads::stopAll()
{
    std::list<Worker> ending;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        ending.swap(workers);
    }
    // Joined outside `lock`, which each woken thread must take again before it can return.
    wake.notify_all();
    for (Worker& worker : ending)
        worker.thread.join();
}

std::size_t DelayedUseThreads::count()
{
    std::lock_guard<std::mutex> guard(lock);
    return workers.size();
}

// Waits against a fixed deadline, so a spurious wake-up goes on with the time that is left.
void DelayedUseThreads::delayedUseDeviceThreadRoutine(DeviceId device, std::int32_t delaySeconds, Worker& self)
{
    // A delay of -3 becomes 0 seconds: the deadline is now, so the request goes out at once unless
    // `stopping` is already set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(delaySeconds > 0 ? delaySeconds : 0);
    std::unique_lock<std::mutex> guard(lock);
    if (!wake.wait_until(guard, deadline, [this] { return stopping; }))
        postRequestUseDevice(device);
    self.finished = true;
}
