#include "qngadget/WakeUpSignal.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <pthread.h>

namespace {

void wakeUpHandler(int)
{
}

constexpr auto kWakeUpRepeat = std::chrono::milliseconds(2);
constexpr auto kWakeUpPoll = std::chrono::microseconds(100);

} // namespace

bool installWakeUpHandler()
{
    struct sigaction action = {};
    action.sa_handler = wakeUpHandler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGUSR1, &action, nullptr) == 0;
}

namespace {

// Signals the thread every kWakeUpRepeat until `done` holds or `deadline` comes; whether it
// held.
bool wakeUntilDeadline(pthread_t thread, const std::function<bool()>& done,
                       std::chrono::steady_clock::time_point deadline)
{
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pthread_kill(thread, SIGUSR1);
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + kWakeUpRepeat);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(kWakeUpPoll);
    }
    return true;
}

} // namespace

bool wakeUntil(std::thread& thread, const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    if (!thread.joinable())
        return done();
    return wakeUntilDeadline(thread.native_handle(), done, std::chrono::steady_clock::now() + limit);
}

void wakeAndJoin(std::thread& thread, const std::atomic<bool>& ended)
{
    if (!thread.joinable())
        return;
    wakeUntilDeadline(thread.native_handle(), [&ended] { return ended.load(); },
                      std::chrono::steady_clock::time_point::max());
    thread.join();
}

void wakeAndJoin(std::initializer_list<WakeTarget> targets)
{
    const auto allEnded = [&] {
        return std::all_of(targets.begin(), targets.end(),
                           [](const WakeTarget& target) { return !target.thread.joinable() || target.ended.load(); });
    };
    while (!allEnded()) {
        for (const WakeTarget& target : targets) {
            if (target.thread.joinable() && !target.ended)
                pthread_kill(target.thread.native_handle(), SIGUSR1);
        }
        const auto until = std::chrono::steady_clock::now() + kWakeUpRepeat;
        while (!allEnded() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(kWakeUpPoll);
    }
    for (const WakeTarget& target : targets) {
        if (target.thread.joinable())
            target.thread.join();
    }
}
