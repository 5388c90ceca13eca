// Threads that end leave nothing behind: the heap is as large after a thousand threads have
// been started, have logged and have been joined as it was before.
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <wx/log.h>

#include "app/Log.h"
#include "app/ThreadStart.h"
#include "app/WorkerThreadLog.h"
#include "support/HeapInUse.h"

namespace {

using testsupport::heapInUse;

// A target that keeps nothing, so that only what the threads leave behind is weighed.
class DiscardingLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override {}
};

void runThreads(int count)
{
    for (int i = 0; i < count; ++i) {
        std::thread thread;
        const bool logs = i % 2 == 0;
        ASSERT_EQ(startThread(thread,
                              [logs, i] {
                                  if (logs)
                                      QN_LOG_MESSAGE("thread %d says %s", i, "hello");
                              }),
                  0);
        thread.join();
    }
}

} // namespace

TEST(ThreadMemoryTest, AThousandThreadsThatLogLeaveTheHeapAsItWas)
{
    DiscardingLog target;
    wxLog* const previous = wxLog::SetActiveTarget(&target);
    relayWorkerLogsTo(&target);
    runThreads(50); // what the first threads set up once for the process

    const std::size_t before = heapInUse();
    runThreads(1000);
    const std::size_t after = heapInUse();

    stopRelayingWorkerLogs();
    wxLog::SetActiveTarget(previous);
    EXPECT_LT(after, before + 64 * 1024) << "grew by " << (after - before) << " bytes";
}
