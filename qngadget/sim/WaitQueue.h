#pragma once
// Waits on the simulated bus's state, in the two ways its two sides need: a gadget's
// request waits as the kernel's blocking requests do, ended only by its condition or by a
// signal to the waiting thread (whatever SA_RESTART says); a host's request waits until a
// deadline and lets signals pass.
//
// Each thread waits in poll() on an eventfd of its own, registered here before the bus's
// mutex is released, so a change made just after the release still wakes it; poll() is
// never restarted after a signal handler, which gives the interruption. A signal that comes
// before the thread is in poll() is not seen, as with the kernel.
//
// A wait may name the one thing whose change it waits for (a request, the event queue), as
// the kernel's waits on one request or one queue do: it is woken by a change of that thing
// or by a change of the whole bus, and not by the changes that only others wait for.

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace usbsim {

using Clock = std::chrono::steady_clock;
// No deadline: wait for the condition alone.
using Deadline = std::optional<Clock::time_point>;

enum class WaitOutcome { ready, interrupted, timedOut };

class WaitQueue {
public:
    // Waits until ready() holds (it is checked with `lock` held, which is held again on
    // return). A condition that holds by the time a signal or the deadline ends the wait
    // still counts as ready. Without `interruptible` a signal does not end the wait. With
    // a `subject`, ready() must change only with that subject or with a change of the whole
    // bus.
    template <typename Ready>
    WaitOutcome wait(std::unique_lock<std::mutex>& lock, Ready ready, Deadline deadline, bool interruptible,
                     const void* subject = nullptr)
    {
        while (!ready()) {
            const WaitOutcome outcome = block(lock, deadline, interruptible, subject);
            if (outcome != WaitOutcome::ready)
                return ready() ? WaitOutcome::ready : outcome;
        }
        return WaitOutcome::ready;
    }

    // Lets every waiting thread check its condition again. Called with the mutex held.
    void wakeAll();
    // Lets the threads waiting for `subject`, and those waiting without a subject, check
    // their conditions again. Called with the mutex held.
    void wakeFor(const void* subject);

private:
    struct Waiter {
        int fd;              // the thread's eventfd
        const void* subject; // what it waits for; null: any change
    };

    // One wait for a wake-up; ready means woken (or a spurious return), to check again.
    WaitOutcome block(std::unique_lock<std::mutex>& lock, Deadline deadline, bool interruptible,
                      const void* subject);
    static void wake(const Waiter& waiter);

    std::vector<Waiter> waiting_; // the threads in block()
};

} // namespace usbsim
