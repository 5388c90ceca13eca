#pragma once
// A log target that keeps the records instead of writing them, for tests of what is logged.

#include <cstddef>
#include <mutex>
#include <vector>
#include <wx/log.h>
#include <wx/string.h>

namespace testsupport {

// Active while it exists, for the records of every thread; the test thread is the main thread.
class CapturedLog : public wxLog {
public:
    struct Record {
        wxLogLevel level;
        wxString text;
        wxString component; // the logging module's name, "" when it gave none
    };

    CapturedLog();
    ~CapturedLog() override;
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<Record> records();
    std::size_t count();
    // A record of exactly `text`, at any level or at `level`.
    bool contains(const wxString& text);
    bool contains(wxLogLevel level, const wxString& text);
    // A record whose text holds `part`.
    bool containsPart(const wxString& part);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) override;

private:
    wxLog* previous;
    std::mutex lock;
    std::vector<Record> kept;
};

} // namespace testsupport
