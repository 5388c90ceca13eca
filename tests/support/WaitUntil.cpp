/*
 * Polls the condition every 2 ms until a steady-clock deadline, then gives it one last check.
 */
#include "support/WaitUntil.h"

#include <thread>

namespace testsupport {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

} // namespace testsupport
