#pragma once
// One record kept by the memory log, and the payload that announces a new record to a
// front end (EVT_LOG_ITEM).

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

class LogItem : public wxObject {
public:
    LogItem() = default;
    LogItem(long level, const wxString& text, const wxLogRecordInfo& info)
        : level(level), text(text), info(info)
    {
    }
    LogItem(const LogItem&) = default;
    LogItem& operator=(const LogItem&) = default;
    ~LogItem() override = default;

    long level = 0;
    wxString text;
    wxLogRecordInfo info; // source file, line, function, component, time, thread, extra values
};

class LogItemEvent : public wxObject {
public:
    LogItemEvent() = default;
    LogItemEvent(long level, const wxString& text, const wxLogRecordInfo& info)
        : level(level), text(text), info(info)
    {
    }
    LogItemEvent(const LogItemEvent&) = default;
    LogItemEvent& operator=(const LogItemEvent&) = default;
    ~LogItemEvent() override = default;

    long level = 0;
    wxString text;
    wxLogRecordInfo info;
};
