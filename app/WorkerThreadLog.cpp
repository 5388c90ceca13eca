/*
 * Keeps one process-wide relay holding the log target for other threads' records.
 * relayWorkerLogsTo and stopRelayingWorkerLogs swap that target under the relay's lock.
 * logOffMainThread stamps a record and writes it through the relay, which sends it to standard
 * error while no target is set.
 */
#include "app/WorkerThreadLog.h"

#include <cstdio>
#include <mutex>
#include <wx/time.h>

namespace {

// Where records of other threads go. It outlives every thread (never destroyed: a thread may
// still log while the process exits).
class WorkerLogRelay {
public:
    void setTarget(wxLog* newTarget)
    {
        std::lock_guard<std::mutex> guard(targetLock);
        target = newTarget;
    }

    void write(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info)
    {
        // The lock is held across LogRecord, so setTarget waits for a write in progress; this is
        // why stopRelayingWorkerLogs returns only once the old target is no longer written into.
        std::lock_guard<std::mutex> guard(targetLock);
        if (target != nullptr) {
            target->LogRecord(level, text, info);
            return;
        }
        const wxScopedCharBuffer utf8 = text.utf8_str();
        // A null conversion prints an empty line rather than passing null to printf.
        std::fprintf(stderr, "%s\n", utf8.data() != nullptr ? utf8.data() : "");
    }

private:
    std::mutex targetLock;
    wxLog* target = nullptr; // guarded by targetLock
};

WorkerLogRelay& relay()
{
    // Allocated once and never deleted, so no destructor runs at exit; initialization of the local
    // static is thread-safe.
    static WorkerLogRelay* const instance = new WorkerLogRelay;
    return *instance;
}

} // namespace

void relayWorkerLogsTo(wxLog* target)
{
    relay().setTarget(target);
}

void stopRelayingWorkerLogs()
{
    relay().setTarget(nullptr);
}

void logOffMainThread(wxLogLevel level, const wxString& text, wxLogRecordInfo info)
{
    // The stamp is the time of writing in milliseconds; 1500 ms gives a seconds stamp of 1.
    info.timestampMS = wxGetUTCTimeMillis().GetValue();
#if WXWIN_COMPATIBILITY_3_0
    info.timestamp = static_cast<time_t>(info.timestampMS / 1000);
#endif
    relay().write(level, text, info);
}
