#pragma once
// The one timer of the client's delayed actions: one thread waits for the earliest action
// that is due and runs it. An action is named by its kind and its device; a new action of
// the same kind for the same device replaces the one still waiting, so however often the
// outside asks, a device has at most one action of each kind waiting. The thread starts
// with the first action; its owner stops and joins it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "app/DeviceId.h"
#include "app/StoppableWait.h"

// The kinds of delayed action.
enum class DelayedAction : std::uint8_t {
    autoUse,       // a use request after "/General/AutoUseDelaySec"
    kickedUse,     // a use request a while after a server took the device away
    bindRetry,     // a use request again after a failed bind
    powerOn,       // the second half of a port power cycle
    powerOnAnswers // the end of the wait at exit for the servers' answers to the power-ons
};

class ActionTimer {
public:
    using Clock = std::chrono::steady_clock;
    // Starts `thread` on `routine`: 0, or the error number of a start that failed.
    using ThreadStarter = std::function<int(std::thread& thread, std::function<void()> routine)>;

    ActionTimer();
    // For tests of a thread that cannot be started.
    explicit ActionTimer(ThreadStarter starter);
    ActionTimer(const ActionTimer&) = delete;
    ActionTimer& operator=(const ActionTimer&) = delete;
    ~ActionTimer();

    // Runs `action` on the timer's thread after `delay` (at once when it is not positive),
    // in place of the waiting action of the same kind and device. `action` only posts events
    // or does as little. False, and the action is dropped, once the timer has stopped or
    // when its thread cannot be started (logged); a later call tries the start again.
    bool schedule(DelayedAction kind, DeviceId device, Clock::duration delay, std::function<void()> action);

    // Drops the waiting action of the kind and device; false when there was none.
    bool cancel(DelayedAction kind, DeviceId device);

    // Drops every waiting action of `kind` and returns their devices, soonest due first.
    std::vector<DeviceId> takePending(DelayedAction kind);

    // Drops the waiting actions and ends and joins the thread; any thread but the timer's
    // own. Nothing is scheduled afterwards.
    void stop();

    // Actions waiting.
    std::size_t pendingCount();
    // Whether the timer's thread has been started and not yet joined.
    bool threadStarted();

private:
    struct Key {
        DelayedAction kind;
        DeviceId device;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept
        {
            return std::hash<DeviceId>{}(key.device) * 31 + static_cast<std::size_t>(key.kind);
        }
    };
    struct Pending {
        Clock::time_point due;
        std::uint64_t order; // counts the schedule calls
        std::function<void()> action;

        // Soonest due first; actions due at the same time run in the order they came.
        bool runsBefore(const Pending& other) const { return std::tie(due, order) < std::tie(other.due, other.order); }
    };

    // Callers hold `lock`; the error number of a failed start, else 0.
    int startThreadIfNeeded();
    // Takes the actions due at `now` out, in the order they are due; `next` becomes the time
    // the next one is due. Callers hold `lock`.
    std::vector<std::function<void()>> takeDue(Clock::time_point now, Clock::time_point& next);
    void timerThreadRoutine();

    const ThreadStarter starter;
    std::mutex lock; // guards everything below; no other lock is taken under it
    std::unordered_map<Key, Pending, KeyHash> pending;
    std::uint64_t nextOrder = 0;
    bool stopped = false;
    std::thread thread;
    StoppableWait wait; // woken for an action that may be due sooner, stopped by stop()
};
