#pragma once
// A value worked out by a blocking call (a name look-up) on a detached thread of its own, so
// that no thread that a stop waits for ever waits for the name service: whoever waits for the
// value can be let go at once, and the look-up thread, which holds its own state, ends when
// the call does.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/ThreadStart.h"

template <typename Value>
class DetachedLookup {
public:
    using Resolve = std::function<Value()>;

    // Runs `resolve` on a detached thread; nothing, with `error` set to the error number,
    // when the thread cannot start.
    static std::shared_ptr<DetachedLookup> start(Resolve resolve, int& error)
    {
        auto lookup = std::make_shared<DetachedLookup>();
        std::thread thread;
        error = startThread(thread, [lookup, resolve = std::move(resolve)] { lookup->finish(resolve()); });
        if (error != 0)
            return nullptr;
        thread.detach();
        return lookup;
    }

    // The value, waiting at most `limit` for it; nothing when the limit passed first or the
    // waits were ended.
    std::optional<Value> await(std::chrono::milliseconds limit)
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, limit, [this] { return done || waitsEnded; });
        if (!done || waitsEnded)
            return std::nullopt;
        return value;
    }

    // Ends every wait, now and later, at once; the look-up runs on to its end unheeded.
    void endWaits()
    {
        {
            std::lock_guard guard(lock);
            waitsEnded = true;
        }
        changed.notify_all();
    }

private:
    void finish(Value found)
    {
        {
            std::lock_guard guard(lock);
            value = std::move(found);
            done = true;
        }
        changed.notify_all();
    }

    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool waitsEnded = false;
    Value value{};
};
