#pragma once
// The log target that hands every record to the system logger, or on Android writes it to
// standard output behind the local time. Start-up opens the system logger (identity,
// options, facility); this target closes it when it goes away.

#include <wx/log.h>
#include <wx/string.h>

// The system-logger priority of a record: LOG_ERR for fatal and error records,
// LOG_WARNING for warnings, LOG_INFO for the rest.
int syslogPriority(wxLogLevel level);

class PosixEventLog : public wxLog {
public:
    explicit PosixEventLog(bool isAndroid);
    ~PosixEventLog() override;
    PosixEventLog(const PosixEventLog&) = delete;
    PosixEventLog& operator=(const PosixEventLog&) = delete;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) override;

private:
    bool isAndroid;
};
