#pragma once
// A queue between threads whose taker waits until there is an entry. The entry type carries
// its own end marker; the queue knows nothing of it.

#include <condition_variable>
#include <deque>
#include <mutex>

template <typename T>
class WaitQueue {
public:
    void push(T value)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            entries.push_back(std::move(value));
        }
        ready.notify_one();
    }

    T take()
    {
        std::unique_lock<std::mutex> guard(mutex);
        ready.wait(guard, [this] { return !entries.empty(); });
        T value = std::move(entries.front());
        entries.pop_front();
        return value;
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        entries.clear();
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> entries;
};
