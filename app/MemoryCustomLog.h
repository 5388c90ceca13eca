#pragma once
// The log target that keeps records in memory for a front end and announces each one
// (EVT_LOG_ITEM) and each clearing (EVT_LOG_CLEARED). It keeps the newest kMaxItems
// records; older ones are dropped.

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>
#include <wx/app.h>
#include <wx/event.h>
#include <wx/log.h>

#include "app/LogItem.h"
#include "app/ThreadEvents.h"

class MemoryCustomLog : public wxLog {
public:
    static constexpr std::size_t kMaxItems = 10000;

    // Binds EVT_CLEAR_LOG on the application object; the destructor unbinds it.
    MemoryCustomLog();
    ~MemoryCustomLog() override;
    MemoryCustomLog(const MemoryCustomLog&) = delete;
    MemoryCustomLog& operator=(const MemoryCustomLog&) = delete;

    // The kept records, oldest first; the copies share nothing with the log.
    std::vector<LogItem> copyItems() const;

    // EVT_CLEAR_LOG: forgets every record and posts EVT_LOG_CLEARED.
    void handleClearLog(wxThreadEvent& event);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) override;

private:
    mutable std::mutex itemsLock;
    std::deque<LogItem> items;
    BoundEventTable<MemoryCustomLog> clearLogEvent;
};
