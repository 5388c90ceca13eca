/*
 * Appends one timestamped line per log record to a file, and writes to standard error while no
 * file is open. DoLogRecord, openLogFile, handleClearLog and the destructor each take fileLock
 * before touching the descriptor, so records from several threads never interleave within a line.
 * openLogFile must run before records can reach the file. A clear closes, unlinks and reopens the
 * file under that same lock.
 */
#include "app/FileCustomLog.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <wx/defs.h>

#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/MessageTexts.h"
#include "app/ThreadEvents.h"
#include "app/WholeBuffer.h"

namespace {

const char* const kLogStartedText = "Log Started";

// "%Y-%m-%d %H:%M:%S" + " " + level word + text, in UTF-8, without the line end. The time
// is the record's own (when it was logged), else now.
std::string formatLine(wxLogLevel level, const wxString& text, wxLongLong_t loggedMs)
{
    // A record time of 0 or less means none was given, as with the "Log Started" line, so the
    // current time is used instead. Milliseconds are truncated, so 1999 ms stamps second 1.
    const std::time_t when = loggedMs > 0 ? std::time_t(loggedMs / 1000) : std::time(nullptr);
    std::tm local {};
    localtime_r(&when, &local);
    char stamp[32];
    const std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    const wxScopedCharBuffer utf8 = text.utf8_str();
    std::string line(stamp, stampLength);
    line += ' ';
    line += logLevelWord(level);
    if (utf8.data() != nullptr)
        line.append(utf8.data(), utf8.length());
    return line;
}
} // namespace

const char* logLevelWord(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
        return "FATAL :";
    case wxLOG_Error:
        return "ERROR :";
    case wxLOG_Warning:
        return "WARN  :";
    default:
        return "INFO  :";
    }
}

FileCustomLog::FileCustomLog(const wxString& path) : path(path)
{
    static const EventBinding<FileCustomLog> kEvents[] = {{EVT_CLEAR_LOG, &FileCustomLog::handleClearLog}};
    clearLogEvent.bind(this, kEvents);
}

FileCustomLog::~FileCustomLog()
{
    // Taking the lock keeps a record being written on another thread from using the descriptor
    // while it is being closed.
    std::lock_guard<std::mutex> guard(fileLock);
    file.reset();
}

void FileCustomLog::openLogFile()
{
    std::lock_guard<std::mutex> guard(fileLock);
    openLocked();
}

void FileCustomLog::openLocked()
{
    file.reset();
    file = UniqueFd(::open(path.fn_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    // On failure the descriptor stays empty, so later records go to standard error through
    // writeLocked.
    if (!file) {
        const int error = errno;
        const wxString message = wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path,
                                                  wxString::Format("%i", error));
        postPayloadEvent(EVT_MESSAGE_BOX, MessageBoxEvent(message, MessageBoxEvent::kErrorStyle));
        return;
    }
    writeLocked(wxLOG_Info, kLogStartedText, 0);
}

void FileCustomLog::handleClearLog(wxThreadEvent& event)
{
    event.Skip(); // other targets may clear too
    std::lock_guard<std::mutex> guard(fileLock);
    // The file is closed before the unlink and then recreated through O_CREAT, so the new file
    // starts with only the "Log Started" line.
    file.reset();
    ::unlink(path.fn_str());
    openLocked();
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info)
{
    std::lock_guard<std::mutex> guard(fileLock);
    writeLocked(level, text, info.timestampMS);
}

void FileCustomLog::writeLocked(wxLogLevel level, const wxString& text, wxLongLong_t loggedMs)
{
    const std::string line = formatLine(level, text, loggedMs);
    if (!file) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        return;
    }
    // The line and its newline go out as one buffer. The fsync that follows puts the record on
    // disk before the call returns.
    const std::string record = line + '\n';
    // A failing log file has nowhere left to be reported.
    writeWholeBuffer(file.get(), record.data(), record.size());
    ::fsync(file.get());
}
