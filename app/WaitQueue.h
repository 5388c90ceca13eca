#pragma once
// A queue between threads: any thread pushes, the taker waits for the oldest entry. The
// queue ends when it is closed: the taker still gets every entry pushed before the close,
// in order, and then the end, which take() gives as no entry at all, so that no value of
// the entry type can be mistaken for it. What is pushed after the close is dropped.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

template <typename T>
class WaitQueue {
public:
    // Appends `value` and wakes one taker; once the queue is closed, drops it.
    void push(T value)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (closed)
                return;
            entries.push_back(std::move(value));
        }
        ready.notify_one();
    }

    // Ends the queue behind the entries already in it; any thread, any number of times.
    void close()
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            closed = true;
        }
        ready.notify_all();
    }

    // The oldest entry, waiting until there is one; none once the queue is closed and empty.
    std::optional<T> take()
    {
        bool more = false;
        return take(more);
    }

    // As take(), and `more` tells whether further entries wait behind the one taken.
    std::optional<T> take(bool& more)
    {
        std::unique_lock<std::mutex> guard(mutex);
        ready.wait(guard, [this] { return closed || !entries.empty(); });
        more = false;
        if (entries.empty())
            return std::nullopt;
        std::optional<T> value(std::move(entries.front()));
        entries.pop_front();
        more = !entries.empty();
        return value;
    }

    // Drops the entries still queued; a closed queue stays closed.
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        entries.clear();
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> entries;
    bool closed = false;
};
