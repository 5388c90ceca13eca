#pragma once
// The hook thread: client hooks run here one at a time, in the order they were asked for, so
// that neither the main thread nor an answer to a control request waits for a hook. When a
// run's hooks have ended, the step that follows them (the use request after the before-bind
// hooks, the release after the before-unbind hook) is posted from here, so the effects keep
// their order. The thread starts with the first run; its owner stops and joins it.

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/BurstNotice.h"
#include "app/DeviceId.h"
#include "app/LogRateLimit.h"
#include "app/StopSignal.h"
#include "app/WaitQueue.h"
#include "app/service/ClientHooks.h"

class HookThread {
public:
    // The hooks of one point of one device, in the order they run, and the step that follows
    // them: something that only posts, or nothing.
    struct Run {
        ClientHooks::Point point;
        DeviceId device;
        std::vector<ClientHooks::Hook> hooks;
        std::function<void()> then;
    };

    HookThread() = default;
    HookThread(const HookThread&) = delete;
    HookThread& operator=(const HookThread&) = delete;
    ~HookThread();

    // Main thread. Queues `run` behind the runs asked for before it. When the device's latest
    // run still waiting or running is one of the same point, that run answers this request
    // too and nothing is queued. A run without hooks while no other waits or runs has its
    // next step at once. Dropped once the thread has stopped, and, logged, when too many runs
    // wait or the thread cannot be started. True when the next step was posted or is to come.
    bool request(Run run);

    // Main thread: the connection has gone; its count of outcome lines left out is written.
    void forgetConnection(std::uint16_t connectionId) { outcomeLines.forget(connectionId); }

    // Drops the waiting runs, stops the running hook at once with its process group and
    // joins the thread; no next step is posted any more, and later requests are dropped.
    // Any thread but the hook thread.
    void stop();

private:
    struct Unfinished {
        ClientHooks::Point point;
        DeviceId device;
    };
    // What became of a request: taken (queued, joined or its next step posted), dropped
    // quietly, or dropped with a line in the log.
    enum class Admission { done, dropped, refused, failed };

    // Callers hold `lock`.
    Admission admit(Run& run, int& error);
    bool joinsUnfinished(const Run& run) const;
    int startThreadIfNeeded();
    void threadRoutine();
    bool isStopped();
    // The run has ended: its next step is posted unless the thread is stopping.
    void finish(const Run& run);

    std::mutex lock; // guards the members below; held while a next step is posted
    std::deque<Unfinished> unfinished;  // the runs waiting and the one running, oldest first
    BurstNotice refusals;               // requests that found too many runs waiting
    bool stopped = false;
    std::thread thread;

    WaitQueue<Run> queue;
    StopSignal stopSignal; // stopped by stop(): the running hook ends at once
    // A server can make hooks run many times a second (it asks for a device, the bind fails,
    // it asks again): the outcome lines of the runs for a connection's devices are written
    // for at most one run a second.
    ConnectionLogLimits outcomeLines{"Outcome lines of client hook runs"};
};
