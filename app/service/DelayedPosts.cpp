/*
 * Runs each delayed post on its own thread, listed in `workers`; `lock` guards the list,
 * `stopping` and every `finished` flag. start reaps finished threads before adding one, and
 * stopAll, also run by the destructor, wakes and joins the rest.
 */
#include "app/service/DelayedPosts.h"

#include <chrono>

DelayedPosts::~DelayedPosts()
{
    stopAll();
}

void DelayedPosts::start(std::int32_t delaySeconds, std::function<void()> post)
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopping)
        return;
    joinFinished();
    // A std::list keeps each entry at one address while others come and go, so the thread's
    // reference stays good.
    Worker& worker = workers.emplace_back();
    // The new thread first waits for `lock`, so it sees its entry complete.
    worker.thread = std::thread(&DelayedPosts::delayedPostThreadRoutine, this, delaySeconds, std::move(post),
                                std::ref(worker));
}

void DelayedPosts::joinFinished()
{
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->finished) {
            it->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

void DelayedPosts::stopAll()
{
    std::list<Worker> ending;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        ending.swap(workers);
    }
    wake.notify_all();
    // Joined outside `lock`, which each woken thread must take again before it can return.
    for (Worker& worker : ending)
        worker.thread.join();
}

std::size_t DelayedPosts::count()
{
    std::lock_guard<std::mutex> guard(lock);
    return workers.size();
}

// Waits against a fixed deadline, so a spurious wake-up goes on with the time that is left.
void DelayedPosts::delayedPostThreadRoutine(std::int32_t delaySeconds, const std::function<void()>& post,
                                            Worker& self)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(delaySeconds > 0 ? delaySeconds : 0);
    std::unique_lock<std::mutex> guard(lock);
    // `post` runs with `lock` held, so it must not call start, count or stopAll.
    if (!wake.wait_until(guard, deadline, [this] { return stopping; }))
        post();
    self.finished = true;
}
