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

bool wakeUntil(std::thread& thread, const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (!thread.joinable() || std::chrono::steady_clock::now() >= deadline)
            return false;
        pthread_kill(thread.native_handle(), SIGUSR1);
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + kWakeUpRepeat);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(kWakeUpPoll);
    }
    return true;
}

void wakeAndJoin(std::thread& thread, const std::atomic<bool>& ended)
{
    if (!thread.joinable())
        return;
    while (!ended.load()) {
        pthread_kill(thread.native_handle(), SIGUSR1);
        const auto until = std::chrono::steady_clock::now() + kWakeUpRepeat;
        while (!ended.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(kWakeUpPoll);
    }
    thread.join();
}
