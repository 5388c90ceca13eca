#include "app/WorkerThreadLog.h"

#include <cstdio>
#include <mutex>

#include "app/ThreadStart.h"

namespace {

// The one target every worker thread is given. It outlives every thread (a static object)
// and passes each record on to the current active target.
class WorkerLogRelay : public wxLog {
public:
    void setTarget(wxLog* newTarget)
    {
        std::lock_guard<std::mutex> guard(targetLock);
        target = newTarget;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) override
    {
        std::lock_guard<std::mutex> guard(targetLock);
        if (target != nullptr) {
            target->LogRecord(level, text, info);
            return;
        }
        const wxScopedCharBuffer utf8 = text.utf8_str();
        std::fprintf(stderr, "%s\n", utf8.data() != nullptr ? utf8.data() : "");
    }

private:
    std::mutex targetLock;
    wxLog* target = nullptr; // guarded by targetLock
};

// Never destroyed: a thread may still hold it while the process exits.
WorkerLogRelay& relay()
{
    static WorkerLogRelay* const instance = new WorkerLogRelay;
    return *instance;
}

void logThroughRelay()
{
    wxLog::SetThreadActiveTarget(&relay());
}

} // namespace

void relayWorkerLogsTo(wxLog* target)
{
    relay().setTarget(target);
    setThreadPrologue(logThroughRelay);
}

void stopRelayingWorkerLogs()
{
    relay().setTarget(nullptr);
}
