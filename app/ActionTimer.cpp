/*
 * Keeps delayed actions in a map keyed by kind and device, so scheduling the same key again
 * replaces the waiting entry, and runs them on one thread that is started with the first action.
 * schedule stores an entry under `lock` and wakes the wait. The thread routine takes the due
 * entries out under the lock through takeDue, runs them with the lock released, and then sleeps
 * until the earliest remaining due time or for at most an hour. stop sets `stopped`, clears the
 * map and takes the thread out under the lock, then stops the wait and joins outside it.
 */
#include "app/ActionTimer.h"

#include <algorithm>

#include "app/ThreadStart.h"
#include "app/ThreadStartFailure.h"

namespace {

// With nothing waiting the thread still looks again now and then; a new action wakes it.
constexpr auto kIdleWait = std::chrono::hours(1);

// The default starter passes startThread's result through: 0, or the error number that schedule
// logs.
int startPlainThread(std::thread& thread, std::function<void()> routine)
{
    return startThread(thread, std::move(routine));
}

} // namespace

ActionTimer::ActionTimer() : ActionTimer(startPlainThread)
{
}

ActionTimer::ActionTimer(ThreadStarter starter) : starter(std::move(starter))
{
}

ActionTimer::~ActionTimer()
{
    // Stopping here ends and joins the thread before the members its routine uses through `this`
    // are destroyed.
    stop();
}

bool ActionTimer::schedule(DelayedAction kind, DeviceId device, Clock::duration delay, std::function<void()> action)
{
    int error = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopped)
            return false;
        // The start is tried on every call while no thread is joinable, so a failed start is
        // retried by the next schedule; on failure the action is not stored.
        error = startThreadIfNeeded();
        if (error == 0) {
            // Negative delays are clamped to zero, so an action with a delay of -5s is due at the
            // current time.
            const Clock::time_point due = Clock::now() + std::max(delay, Clock::duration::zero());
            // insert_or_assign replaces a waiting action with the same key, and the replacement
            // gets a fresh order number and due time.
            pending.insert_or_assign(Key{kind, device}, Pending{due, nextOrder++, std::move(action)});
        }
    }
    if (error != 0) {
        // The failure is logged after the guard is released, so the log call runs without `lock`.
        logThreadStartFailure("delayed-action", error);
        return false;
    }
    // Without this wake, a new action due sooner than the thread's current `next` would wait until
    // that later time.
    wait.wake();
    return true;
}

bool ActionTimer::cancel(DelayedAction kind, DeviceId device)
{
    std::lock_guard<std::mutex> guard(lock);
    return pending.erase(Key{kind, device}) != 0;
}

std::vector<DeviceId> ActionTimer::takePending(DelayedAction kind)
{
    std::vector<std::pair<Pending, DeviceId>> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->first.kind == kind) {
                // Taken entries are erased under the lock; their actions never run and are
                // destroyed with `taken`.
                taken.emplace_back(std::move(it->second), it->first.device);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Sorting happens without the lock: earlier due time first, and on equal times the lower
    // schedule order first.
    std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first.runsBefore(b.first); });
    std::vector<DeviceId> devices;
    for (const auto& entry : taken)
        devices.push_back(entry.second);
    return devices;
}

void ActionTimer::stop()
{
    std::thread ending;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopped = true;
        pending.clear();
        // The join happens after the guard is released, because the routine must take `lock` to
        // see `stopped` and return.
        ending.swap(thread);
    }
    // Stopping the wait lets a sleeping thread leave waitUntil and return, instead of sleeping
    // until `next`.
    wait.stop();
    if (ending.joinable())
        ending.join();
}

std::size_t ActionTimer::pendingCount()
{
    std::lock_guard<std::mutex> guard(lock);
    return pending.size();
}

bool ActionTimer::threadStarted()
{
    std::lock_guard<std::mutex> guard(lock);
    return thread.joinable();
}

int ActionTimer::startThreadIfNeeded()
{
    // After stop the member is empty, but `stopped` keeps schedule from reaching this call.
    if (thread.joinable())
        return 0;
    // The thread's first step waits for `lock`, which the caller holds.
    return starter(thread, [this] { timerThreadRoutine(); });
}

std::vector<std::function<void()>> ActionTimer::takeDue(Clock::time_point now, Clock::time_point& next)
{
    std::vector<Pending> due;
    // With nothing waiting the result is now plus one hour; each entry that is not yet due can
    // only lower it.
    next = now + kIdleWait;
    for (auto it = pending.begin(); it != pending.end();) {
        // An entry due exactly at `now` counts as due.
        if (it->second.due <= now) {
            due.push_back(std::move(it->second));
            it = pending.erase(it);
        } else {
            next = std::min(next, it->second.due);
            ++it;
        }
    }
    // Example: A due at 5 with order 7, B due at 5 with order 3, and C due at 2 with order 9 run
    // as C, B, A.
    std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) { return a.runsBefore(b); });
    std::vector<std::function<void()>> actions;
    for (Pending& entry : due)
        actions.push_back(std::move(entry.action));
    return actions;
}

// The actions run outside `lock`, so that one may schedule the next.
void ActionTimer::timerThreadRoutine()
{
    for (;;) {
        Clock::time_point next;
        std::vector<std::function<void()>> due;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopped)
                return;
            due = takeDue(Clock::now(), next);
        }
        for (const auto& action : due)
            action();
        // After running actions the loop looks again at once, since they may have scheduled
        // entries that are already due.
        if (!due.empty())
            continue;
        // true from waitUntil ends the routine; a wake or a timeout loops back to take what is
        // due.
        if (wait.waitUntil(next))
            return;
    }
}
