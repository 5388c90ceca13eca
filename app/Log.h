#pragma once
// The client's log calls: QN_LOG_ERROR, QN_LOG_WARNING, QN_LOG_MESSAGE and QN_LOG_INFO take
// a format and its arguments, as the logging library's wxLogError and the rest do, and pass
// the source file, line and function on with the record; QN_LOG_AT takes the level first.
//
// On the main thread they are the library's own calls. On any other thread they never touch
// the library's logging state: it keeps a record per thread that asks it anything (even
// whether logging is on), in a list that only its own thread class ever empties, so every
// thread that logged would leave one behind until exit. The record is formatted here instead,
// stamped with the time it was logged and handed straight to the active log target
// (app/WorkerThreadLog.h).

#include <wx/log.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "app/WorkerThreadLog.h"

#define QN_LOG_ERROR(...) QN_LOG_RECORD(wxLOG_Error, wxLogError, __VA_ARGS__)
#define QN_LOG_WARNING(...) QN_LOG_RECORD(wxLOG_Warning, wxLogWarning, __VA_ARGS__)
#define QN_LOG_MESSAGE(...) QN_LOG_RECORD(wxLOG_Message, wxLogMessage, __VA_ARGS__)
#define QN_LOG_INFO(...) QN_LOG_RECORD(wxLOG_Info, wxLogInfo, __VA_ARGS__)

#define QN_LOG_RECORD(level, libraryCall, ...)                                                          \
    do {                                                                                                \
        if (wxThread::IsMain())                                                                         \
            libraryCall(__VA_ARGS__);                                                                   \
        else                                                                                            \
            QN_LOG_OFF_MAIN_THREAD(level, __VA_ARGS__);                                                 \
    } while (false)

// At a level known only when it runs (a rate limit's); `level` is evaluated more than once.
#define QN_LOG_AT(level, ...)                                                                           \
    do {                                                                                                \
        if (wxThread::IsMain())                                                                         \
            wxLogGeneric(level, __VA_ARGS__);                                                           \
        else                                                                                            \
            QN_LOG_OFF_MAIN_THREAD(level, __VA_ARGS__);                                                 \
    } while (false)

#define QN_LOG_OFF_MAIN_THREAD(level, ...)                                                              \
    do {                                                                                                \
        if (level <= wxLog::GetLogLevel())                                                              \
            logOffMainThread(level, wxString::Format(__VA_ARGS__),                                      \
                             wxLogRecordInfo(__FILE__, __LINE__, __func__, wxLOG_COMPONENT));           \
    } while (false)
