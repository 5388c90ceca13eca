/*
 * Keeps a bounded in-memory history of log records, guarded by itemsLock. DoLogRecord appends each
 * record and posts EVT_LOG_ITEM. copyItems gives readers deep copies. EVT_CLEAR_LOG empties the
 * history and posts EVT_LOG_CLEARED.
 */
#include "app/MemoryCustomLog.h"

#include "app/EventIds.h"
#include "app/ThreadEvents.h"

MemoryCustomLog::MemoryCustomLog()
{
    static const EventBinding<MemoryCustomLog> kEvents[] = {{EVT_CLEAR_LOG, &MemoryCustomLog::handleClearLog}};
    clearLogEvent.bind(this, kEvents);
}

MemoryCustomLog::~MemoryCustomLog() = default;

std::vector<LogItem> MemoryCustomLog::copyItems() const
{
    std::lock_guard<std::mutex> guard(itemsLock);
    std::vector<LogItem> copies;
    copies.reserve(items.size());
    // Clone gives each copy its own string data, so the copies stay valid after the lock is
    // released and the deque changes.
    for (const LogItem& item : items)
        copies.emplace_back(item.level, item.text.Clone(), item.info);
    return copies;
}

void MemoryCustomLog::handleClearLog(wxThreadEvent& event)
{
    event.Skip(); // other targets may clear too
    std::lock_guard<std::mutex> guard(itemsLock);
    items.clear();
    postEvent(EVT_LOG_CLEARED);
}

void MemoryCustomLog::DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info)
{
    const long itemLevel = static_cast<long>(level);
    std::lock_guard<std::mutex> guard(itemsLock);
    // The oldest record is dropped before the new one is added, so the deque never exceeds
    // kMaxItems; the 10001st record evicts the first.
    if (items.size() >= kMaxItems)
        items.pop_front();
    items.emplace_back(itemLevel, text.Clone(), info);
    postPayloadEvent(EVT_LOG_ITEM, LogItemEvent(itemLevel, text.Clone(), info));
}
