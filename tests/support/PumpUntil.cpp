/*
 * Waits like waitUntil, but dispatches the application's queued events before each check of the
 * condition.
 */
#include "support/WaitUntil.h"

#include <wx/app.h>

namespace testsupport {

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    return waitUntil(
        [&] {
            wxTheApp->ProcessPendingEvents();
            return condition();
        },
        timeout);
}

} // namespace testsupport
