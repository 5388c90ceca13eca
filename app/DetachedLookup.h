#pragma once
// A value worked out by a blocking call (a name look-up) on a detached thread of its own, so
// that no thread that a stop waits for ever waits for the name service: whoever waits for the
// value can be let go at once, and the look-up thread, which holds its own state, ends when
// the call does. Several threads may wait for one look-up, each let go by its own stop token.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "app/ThreadStart.h"

template <typename Value>
class DetachedLookup {
public:
    // Runs `resolve` (a callable giving the value; it may own what only the look-up needs) on
    // a detached thread; nothing, with `error` set to the error number, when the thread
    // cannot start.
    template <typename Resolve>
    static std::shared_ptr<DetachedLookup> start(Resolve resolve, int& error)
    {
        auto lookup = std::make_shared<DetachedLookup>();
        std::thread thread;
        error = startThread(thread, [lookup, resolve = std::move(resolve)]() mutable { lookup->finish(resolve()); });
        if (error != 0)
            return nullptr;
        thread.detach();
        return lookup;
    }

    // The value, waiting at most `limit` for it; nothing when the limit passed first, the
    // waits were ended or `stop` was requested.
    std::optional<Value> await(std::chrono::milliseconds limit, std::stop_token stop = {})
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, stop, limit, [this] { return done || waitsEnded; });
        if (!done || waitsEnded || stop.stop_requested())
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
    std::condition_variable_any changed; // any: a wait ends on a stop request too
    bool done = false;
    bool waitsEnded = false;
    Value value{};
};
