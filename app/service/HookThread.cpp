#include "app/service/HookThread.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "app/Log.h"
#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"

namespace {

// Requests come from control requests and server answers; beyond this many runs waiting,
// more are refused rather than queued.
constexpr std::size_t kMostUnfinishedRuns = 256;

} // namespace

HookThread::~HookThread()
{
    stop();
}

bool HookThread::request(Run run)
{
    const DeviceId device = run.device;
    int error = 0;
    Admission admission = Admission::done;
    {
        std::lock_guard<std::mutex> guard(lock);
        admission = admit(run, error);
    }
    if (admission == Admission::refused)
        QN_LOG_WARNING("Too many client hooks are waiting; those of device %u on connection %u are dropped",
                       unsigned(device.address), unsigned(device.connectionId));
    else if (admission == Admission::failed)
        logThreadStartFailure("hook", error);
    return admission == Admission::done;
}

HookThread::Admission HookThread::admit(Run& run, int& error)
{
    if (stopped)
        return Admission::dropped;
    if (joinsUnfinished(run))
        return Admission::done;
    if (run.hooks.empty() && unfinished.empty()) {
        if (run.then)
            run.then();
        return Admission::done;
    }
    // One log line for a burst of refusals.
    if (unfinished.size() >= kMostUnfinishedRuns)
        return refusals.begins() ? Admission::refused : Admission::dropped;
    refusals.ends();
    error = startThreadIfNeeded();
    if (error != 0)
        return Admission::failed;
    unfinished.push_back({run.point, run.device});
    queue.push(std::move(run));
    return Admission::done;
}

// Only the device's latest run counts, so that a request never overtakes one for the same
// device asked for after that run (a release between two uses, say).
bool HookThread::joinsUnfinished(const Run& run) const
{
    const auto latest = std::find_if(unfinished.rbegin(), unfinished.rend(),
                                     [&](const Unfinished& entry) { return entry.device == run.device; });
    return latest != unfinished.rend() && latest->point == run.point;
}

int HookThread::startThreadIfNeeded()
{
    if (thread.joinable())
        return 0;
    if (const int error = stopSignal.restart(); error != 0)
        return error;
    return startThread(thread, [this] { threadRoutine(); });
}

void HookThread::stop()
{
    std::thread ending;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopped = true;
        unfinished.clear();
        ending.swap(thread);
    }
    queue.clear();
    queue.close();
    stopSignal.stop();
    if (ending.joinable())
        ending.join();
}

void HookThread::threadRoutine()
{
    while (const std::optional<Run> run = queue.take()) {
        // Every hook of a run shows its outcome, or none does.
        const std::optional<wxString> leftOut =
            run->hooks.empty() ? std::optional<wxString>() : outcomeLines.admit(run->device.connectionId);
        for (const ClientHooks::Hook& hook : run->hooks) {
            if (isStopped())
                break;
            executeClientHook(hook.key, hook.command, stopSignal, leftOut.has_value());
        }
        if (leftOut && !leftOut->empty())
            QN_LOG_MESSAGE("%s", *leftOut);
        finish(*run);
    }
}

bool HookThread::isStopped()
{
    std::lock_guard<std::mutex> guard(lock);
    return stopped;
}

// Posted under `lock`, so that a run without hooks asked for meanwhile cannot have its next
// step before this one, and none is posted once stop() has begun.
void HookThread::finish(const Run& run)
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopped)
        return;
    if (run.then)
        run.then();
    unfinished.pop_front(); // runs are taken in the order they were queued
}
