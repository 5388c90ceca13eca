/*
 * Checks a future without blocking, and answerOf runs the main thread's events through pumpUntil
 * until the future is ready.
 */
#include "ipc/PendingAnswer.h"

#include "support/WaitUntil.h"

namespace ipctest {

bool isReady(const std::future<wxString>& answer)
{
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

wxString answerOf(std::future<wxString>& answer)
{
    return testsupport::pumpUntil([&] { return isReady(answer); }) ? answer.get() : wxString("<no answer>");
}

} // namespace ipctest
