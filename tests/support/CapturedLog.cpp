/*
 * Keeps every log record instead of writing it: the constructor makes this the active target and
 * routes worker-thread logs to it, DoLogRecord appends under the mutex, and each query copies the
 * list through records() and matches on the copy, so matching never holds the lock. The destructor
 * undoes both steps in reverse order.
 */
#include "support/CapturedLog.h"

#include <algorithm>

#include "app/WorkerThreadLog.h"

namespace testsupport {

// SetActiveTarget returns the target it replaces, which is kept so the destructor can put it back.
CapturedLog::CapturedLog() : previous(wxLog::SetActiveTarget(this))
{
    relayWorkerLogsTo(this);
}

CapturedLog::~CapturedLog()
{
    // Returns once no other thread writes into this target any more.
    relayWorkerLogsTo(previous);
    wxLog::SetActiveTarget(previous);
}

std::vector<CapturedLog::Record> CapturedLog::records()
{
    std::lock_guard<std::mutex> guard(lock);
    return kept;
}

std::size_t CapturedLog::count()
{
    return records().size();
}

bool CapturedLog::contains(const wxString& text)
{
    const auto all = records();
    return std::any_of(all.begin(), all.end(), [&](const Record& record) { return record.text == text; });
}

bool CapturedLog::contains(wxLogLevel level, const wxString& text)
{
    const auto all = records();
    return std::any_of(all.begin(), all.end(),
                       [&](const Record& record) { return record.level == level && record.text == text; });
}

bool CapturedLog::containsPart(const wxString& part)
{
    const auto all = records();
    return std::any_of(all.begin(), all.end(), [&](const Record& record) { return record.text.Contains(part); });
}

void CapturedLog::DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info)
{
    std::lock_guard<std::mutex> guard(lock);
    // A record without a component gets an empty string.
    kept.push_back(Record{level, text, info.component ? wxString::FromUTF8(info.component) : wxString()});
}

} // namespace testsupport
