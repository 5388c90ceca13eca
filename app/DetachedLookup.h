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
    // a detached thread and sets `lookup` to it. Returns 0, or the error number of the thread
    // that could not start, `lookup` then left as it was.
    template <typename Resolve>
    static int start(std::shared_ptr<DetachedLookup>& lookup, Resolve resolve)
    {
        auto started = std::make_shared<DetachedLookup>();
        std::thread thread;
        if (const int error = startThread(thread, [started, resolve = std::move(resolve)]() mutable {
                started->finish(resolve());
            }))
            return error;
        thread.detach();
        lookup = std::move(started);
        return 0;
    }

    // The value, waiting until `deadline` for it; nothing when the deadline came first, the
    // waits were ended or `stop` was requested.
    std::optional<Value> awaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {})
    {
        std::unique_lock guard(lock);
        changed.wait_until(guard, stop, deadline, [this] { return done || waitsEnded; });
        if (!done || waitsEnded || stop.stop_requested())
            return std::nullopt;
        return value;
    }
    // The same, waiting at most `limit`.
    std::optional<Value> await(std::chrono::milliseconds limit, std::stop_token stop = {})
    {
        return awaitUntil(std::chrono::steady_clock::now() + limit, stop);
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
