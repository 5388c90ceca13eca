#pragma once
// The threads that post an event after a delay: auto-use with a delay, retries of a failed
// bind, the power-on half of a port power cycle. Each one waits out its delay and posts;
// the owner wakes and joins them all when the client shuts down.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

class DelayedPosts {
public:
    DelayedPosts() = default;
    DelayedPosts(const DelayedPosts&) = delete;
    DelayedPosts& operator=(const DelayedPosts&) = delete;
    ~DelayedPosts();

    // Runs `post` after `delaySeconds` (at once when it is not positive) on a thread of its
    // own. `post` only posts events. Nothing once stopAll has run.
    void start(std::int32_t delaySeconds, std::function<void()> post);

    // Ends every waiting thread without its post and joins them all.
    void stopAll();

    // Threads started and not yet joined.
    std::size_t count();

private:
    struct Worker {
        std::thread thread;
        bool finished = false;
    };

    void delayedPostThreadRoutine(std::int32_t delaySeconds, const std::function<void()>& post, Worker& self);
    // Callers hold `lock`.
    void joinFinished();

    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::list<Worker> workers;
};
