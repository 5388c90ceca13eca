/*
 * Breaks a thread out of a blocking call by sending it SIGUSR1, whose handler does nothing. The
 * signal is sent once, or repeatedly from another thread until each target sets its ended flag, or
 * by a timer that fires on the owning thread itself at an absolute monotonic time and then
 * periodically. wakeAndJoin signals every unfinished target each round and polls the flags between
 * rounds, and it joins only after all have ended.
 */
#include "qngadget/WakeUpSignal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace {

// Does nothing: the signal's arrival is its whole effect.
void wakeUpHandler(int)
{
}

// A lost signal is sent again after at most 2 ms, while the flags are checked every 100
// microseconds in between.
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

void wakeOnce(std::thread& thread)
{
    // A thread that was already joined or never started has no native handle to signal.
    if (thread.joinable())
        pthread_kill(thread.native_handle(), SIGUSR1);
}

void wakeAndJoin(std::thread& thread, const std::atomic<bool>& ended)
{
    wakeAndJoin({WakeTarget{thread, ended}});
}

namespace {

timespec monotonicTime(std::chrono::nanoseconds sinceStart)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceStart);
    // Splits a duration into whole seconds and the remaining nanoseconds, for example 1.5 s gives
    // {1, 500000000}.
    return {static_cast<time_t>(seconds.count()), static_cast<long>((sinceStart - seconds).count())};
}

} // namespace

// The steady clock is the monotonic clock that the timer counts in.
WakeUpAlarm::WakeUpAlarm()
{
    sigevent event = {};
    // SIGEV_THREAD_ID delivers each expiry to the thread whose id is filled in, the constructing
    // thread, rather than to any thread of the process.
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGUSR1;
    event._sigev_un._tid = gettid(); // sigev_notify_thread_id, which this C library does not name
    timer_t made{};
    // When creation fails, created stays false, so arm fails with EAGAIN and disarm and the
    // destructor do nothing.
    created = timer_create(CLOCK_MONOTONIC, &event, &made) == 0;
    timer = made;
}

WakeUpAlarm::~WakeUpAlarm()
{
    if (created)
        timer_delete(static_cast<timer_t>(timer));
}

bool WakeUpAlarm::arm(std::chrono::steady_clock::time_point at, std::chrono::microseconds repeat)
{
    if (!created) {
        errno = EAGAIN;
        return false;
    }
    itimerspec setting = {};
    // The value is clamped up to 1 ns and the interval to 1 us, because a zero it_value would
    // disarm the timer and a zero interval would fire only once.
    setting.it_value = monotonicTime(std::max(at.time_since_epoch(), std::chrono::nanoseconds(1)));
    setting.it_interval = monotonicTime(std::max(repeat, std::chrono::microseconds(1)));
    return timer_settime(static_cast<timer_t>(timer), TIMER_ABSTIME, &setting, nullptr) == 0;
}

void WakeUpAlarm::disarm()
{
    if (!created)
        return;
    const itimerspec none = {};
    // A zero relative setting disarms the timer.
    timer_settime(static_cast<timer_t>(timer), 0, &none, nullptr);
}

void wakeAndJoin(std::initializer_list<WakeTarget> targets)
{
    const auto allEnded = [&] {
        return std::all_of(targets.begin(), targets.end(),
                           [](const WakeTarget& target) { return !target.thread.joinable() || target.ended.load(); });
    };
    while (!allEnded()) {
        for (const WakeTarget& target : targets) {
            // Each round signals only the targets that are still running.
            if (target.thread.joinable() && !target.ended)
                pthread_kill(target.thread.native_handle(), SIGUSR1);
        }
        const auto until = std::chrono::steady_clock::now() + kWakeUpRepeat;
        while (!allEnded() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(kWakeUpPoll);
    }
    for (const WakeTarget& target : targets) {
        // This runs only once every flag is set, so a join never waits on a thread that is still
        // blocked.
        if (target.thread.joinable())
            target.thread.join();
    }
}
