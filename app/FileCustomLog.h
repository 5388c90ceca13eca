#pragma once
// The log target that appends one line per record to a file:
//   "2026-07-29 08:47:28 INFO  :IPC available at /tmp/qnclient"
// Every line reaches the disk before the record operation returns, stamped with the time
// the record was logged. When the file cannot be opened the user is told once
// (EVT_MESSAGE_BOX) and lines go to standard error.
//
// Records come from any thread (app/WorkerThreadLog.h); the file is used under one lock.

#include <mutex>
#include <wx/app.h>
#include <wx/event.h>
#include <wx/log.h>
#include <wx/string.h>

#include "app/ThreadEvents.h"
#include "app/UniqueFd.h"

// The seven-character word that follows the time in a file line: "FATAL :", "ERROR :",
// "WARN  :", and "INFO  :" for every level from message level on.
const char* logLevelWord(wxLogLevel level);

class FileCustomLog : public wxLog {
public:
    // Stores the path and binds EVT_CLEAR_LOG on the application object (unbound again by
    // the destructor). The file is opened by openLogFile.
    explicit FileCustomLog(const wxString& path);
    ~FileCustomLog() override;
    FileCustomLog(const FileCustomLog&) = delete;
    FileCustomLog& operator=(const FileCustomLog&) = delete;

    // Opens the file for appending (closing it first when open) and writes "Log Started".
    void openLogFile();

    // EVT_CLEAR_LOG: the file is removed and begun anew.
    void handleClearLog(wxThreadEvent& event);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) override;

private:
    // Callers hold fileLock.
    void openLocked();
    void writeLocked(wxLogLevel level, const wxString& text, wxLongLong_t loggedMs);

    wxString path;
    std::mutex fileLock;
    UniqueFd file; // empty while the file is closed; guarded by fileLock
    BoundEventTable<FileCustomLog> clearLogEvent;
};
