#pragma once
// A queue between threads: any thread pushes, the taker waits for the oldest entry. The
// queue ends when it is closed: the taker still gets every entry pushed before the close,
// in order, and then the end, which take() gives as no entry at all, so that no value of
// the entry type can be mistaken for it. What is pushed after the close is dropped.
//
// A queue may weigh its entries (`Weigh` gives an entry's size, in bytes for instance), so
// that a producer can hold back while the entries waiting weigh too much.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

// Entries that weigh nothing: the queue is bounded by its producers alone.
template <typename T>
struct WeighNothing {
    std::size_t operator()(const T&) const noexcept { return 0; }
};

template <typename T, typename Weigh = WeighNothing<T>>
class WaitQueue {
public:
    // Appends `value` and wakes one taker; once the queue is closed, drops it.
    void push(T value)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (closed)
                return;
            weight += Weigh{}(value);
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
        lightened.notify_all();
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
        return takeFront(guard, more);
    }

    // As take(), waiting at most `limit` (0: not at all); none also when the limit passed
    // first, which ended() tells apart from the end.
    std::optional<T> take(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> guard(mutex);
        ready.wait_for(guard, limit, [this] { return closed || !entries.empty(); });
        bool more = false;
        return takeFront(guard, more);
    }

    // Whether the queue is closed and empty: every later take gives the end.
    bool ended() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return closed && entries.empty();
    }

    // What the entries waiting weigh together.
    std::size_t weighed() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return weight;
    }

    // Waits at most `limit` until the entries waiting weigh less than `bound`, or the queue
    // is closed; true when either holds.
    bool waitLighterThan(std::size_t bound, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> guard(mutex);
        return lightened.wait_for(guard, limit, [&] { return closed || weight < bound; });
    }

    // Drops the entries still queued; a closed queue stays closed.
    void clear()
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            entries.clear();
            weight = 0;
        }
        lightened.notify_all();
    }

private:
    std::optional<T> takeFront(std::unique_lock<std::mutex>& guard, bool& more)
    {
        more = false;
        if (entries.empty())
            return std::nullopt;
        std::optional<T> value(std::move(entries.front()));
        entries.pop_front();
        weight -= Weigh{}(*value);
        more = !entries.empty();
        guard.unlock();
        lightened.notify_all();
        return value;
    }

    mutable std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable lightened; // an entry was taken or dropped, or the queue closed
    std::deque<T> entries;
    std::size_t weight = 0;
    bool closed = false;
};
