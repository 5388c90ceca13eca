// The file, system-logger and memory log targets, driven through the real logging library
// and real event dispatch on the application object.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <wx/app.h>
#include <wx/log.h>

#include "app/EventIds.h"
#include "app/EventPayloads.h"
#include "app/FileCustomLog.h"
#include "app/Log.h"
#include "app/LogItem.h"
#include "app/MemoryCustomLog.h"
#include "app/PosixEventLog.h"
#include "app/ThreadEvents.h"
#include "app/ThreadStart.h"
#include "app/WorkerThreadLog.h"
#include "support/TempDir.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;

// Splits on '\n' with getline, so a final newline adds no empty line: "a\nb\n" gives {"a", "b"}
// and empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Sends what is written to a standard descriptor (1 or 2) to a file until finish().
class StreamCapture {
public:
    // Flushes every C stream first so output buffered before the capture still reaches the old
    // destination. dup keeps the old descriptor, and dup2 points fd at the truncated file. The
    // extra descriptor is closed because fd now refers to the same file.
    StreamCapture(int fd, const std::string& into) : fd(fd), into(into)
    {
        std::fflush(nullptr);
        saved = dup(fd);
        const int target = open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(target, fd);
        close(target);
    }
    // Restores the stream even when an ASSERT leaves the test before finish().
    ~StreamCapture() { restore(); }
    // Restores before reading, so output still buffered in stdio is flushed into the file and
    // shows up in the returned text.
    std::string finish()
    {
        restore();
        return readFile(into);
    }

private:
    // saved is -1 once restored, so the call from the destructor after finish() does nothing. The
    // flush comes before dup2 so buffered output lands in the capture file and not in the restored
    // stream.
    void restore()
    {
        if (saved < 0)
            return;
        std::fflush(nullptr);
        dup2(saved, fd);
        close(saved);
        saved = -1;
    }

    int fd;
    std::string into;
    int saved = -1;
};

// Makes `log` the target of the logging library for its lifetime.
class ActiveTarget {
public:
    // SetActiveTarget returns the target it replaces, and the destructor puts that one back; the
    // log itself stays owned by the test.
    explicit ActiveTarget(wxLog* log) : previous(wxLog::SetActiveTarget(log)) {}
    ~ActiveTarget() { wxLog::SetActiveTarget(previous); }

private:
    wxLog* previous;
};

// Events posted to the application object are only queued; their handlers run here, on the calling
// thread.
void dispatchPendingEvents()
{
    wxTheApp->ProcessPendingEvents();
}

// Copies of the events of one id that reach the application object.
class EventRecorder {
public:
    // Dispatches first so events queued by earlier tests are handled before the binding and are
    // not recorded. Only wxEVT_THREAD events with this id are bound.
    explicit EventRecorder(int id) : id(id)
    {
        dispatchPendingEvents(); // nothing left over from earlier tests
        wxTheApp->Bind(wxEVT_THREAD, &EventRecorder::record, this, id);
    }
    ~EventRecorder() { wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::record, this, id); }

    std::vector<wxThreadEvent> events;

private:
    // Skip lets any other handler bound to the same event still run after the copy is kept.
    void record(wxThreadEvent& event)
    {
        events.push_back(event);
        event.Skip();
    }
    int id;
};

// The using declarations make the protected DoLogRecord callable, so tests hand records straight
// to the target without going through the logging library. The inherited constructors keep the
// real ones.
struct FileLogUnderTest : FileCustomLog {
    using FileCustomLog::DoLogRecord;
    using FileCustomLog::FileCustomLog;
};

struct MemoryLogUnderTest : MemoryCustomLog {
    using MemoryCustomLog::DoLogRecord;
};

struct PosixLogUnderTest : PosixEventLog {
    using PosixEventLog::DoLogRecord;
    using PosixEventLog::PosixEventLog;
};

// "%Y-%m-%d %H:%M:%S", one blank, the level word, the text.
bool isLogLine(const std::string& line, const std::string& word, const std::string& text)
{
    static const std::string shape = "0000-00-00 00:00:00 "; // 0: any digit
    if (line.size() < shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '0' ? !digit : line[i] != shape[i])
            return false;
    }
    return line.substr(shape.size()) == word + text;
}

// Record info with no source, for records whose origin the test does not check.
const wxLogRecordInfo kNoInfo;

} // namespace

// Each word is seven characters wide, so texts line up. Every level other than FatalError, Error
// and Warning, including User, gets the INFO word.
TEST(LogLevelWordTest, FatalErrorWarningHaveTheirWordsAndEveryOtherLevelIsInfo)
{
    const struct {
        wxLogLevel level;
        const char* word;
    } cases[] = {
        {wxLOG_FatalError, "FATAL :"}, {wxLOG_Error, "ERROR :"},  {wxLOG_Warning, "WARN  :"},
        {wxLOG_Message, "INFO  :"},    {wxLOG_Status, "INFO  :"}, {wxLOG_Info, "INFO  :"},
        {wxLOG_Debug, "INFO  :"},      {wxLOG_Trace, "INFO  :"},  {wxLOG_User, "INFO  :"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(logLevelWord(c.level), c.word) << "level " << c.level;
}

// Expects ten lines: the "Log Started" header, one line for each level 0 to 6, and the two texts
// below. Levels 0 to 6 are FatalError, Error, Warning, Message, Status, Info and Debug, which is
// why words has four INFO entries.
TEST(FileCustomLogTest, BeginsWithLogStartedAndWritesOneLinePerRecord)
{
    TempDir dir;
    const std::string path = dir.file("client.log");
    FileLogUnderTest log(path);
    log.openLogFile();

    const char* words[] = {"FATAL :", "ERROR :", "WARN  :", "INFO  :", "INFO  :", "INFO  :", "INFO  :"};
    for (wxLogLevel level = 0; level <= 6; ++level)
        log.DoLogRecord(level, wxString::Format("record %lu", level), kNoInfo);
    log.DoLogRecord(wxLOG_Message, "IPC available at /tmp/qnclient", kNoInfo);
    // Non-ASCII text must come out in the file as the same UTF-8 bytes.
    log.DoLogRecord(wxLOG_Message, wxString::FromUTF8("Grüße, 服务器"), kNoInfo);

    // Every line is on disk when the record operation returns: read while the log is open.
    const std::string text = readFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_TRUE(isLogLine(lines[0], "INFO  :", "Log Started")) << lines[0];
    for (int level = 0; level <= 6; ++level)
        EXPECT_TRUE(isLogLine(lines[level + 1], words[level], "record " + std::to_string(level)))
            << lines[level + 1];
    EXPECT_TRUE(isLogLine(lines[8], "INFO  :", "IPC available at /tmp/qnclient")) << lines[8];
    EXPECT_TRUE(isLogLine(lines[9], "INFO  :", "Grüße, 服务器")) << lines[9];
}

// The earlier line survives, so the file is opened for appending and not truncated.
TEST(FileCustomLogTest, AppendsToAnExistingFile)
{
    TempDir dir;
    const std::string path = dir.file("client.log");
    std::ofstream(path) << "earlier line\n";
    FileCustomLog log(path);
    log.openLogFile();

    const std::vector<std::string> lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_TRUE(isLogLine(lines[1], "INFO  :", "Log Started")) << lines[1];
}

// Six lines: the header plus five records. The info-level record is written too, and the worker's
// record arrives through the relay.
TEST(FileCustomLogTest, ReceivesRecordsOfTheClientsLogCallsOnEveryThread)
{
    TempDir dir;
    const std::string path = dir.file("client.log");
    FileCustomLog log(path);
    log.openLogFile();
    {
        ActiveTarget active(&log);
        relayWorkerLogsTo(&log);
        QN_LOG_ERROR("an error %d", 1);
        QN_LOG_WARNING("a warning");
        QN_LOG_MESSAGE("a message");
        QN_LOG_INFO("an info record");
        std::thread worker([] { QN_LOG_MESSAGE("from a worker"); });
        // The worker is joined before relaying stops, so its record has already reached the file.
        worker.join();
        stopRelayingWorkerLogs();
    }

    const std::vector<std::string> lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(isLogLine(lines[1], "ERROR :", "an error 1")) << lines[1];
    EXPECT_TRUE(isLogLine(lines[2], "WARN  :", "a warning")) << lines[2];
    EXPECT_TRUE(isLogLine(lines[3], "INFO  :", "a message")) << lines[3];
    EXPECT_TRUE(isLogLine(lines[4], "INFO  :", "an info record")) << lines[4];
    EXPECT_TRUE(isLogLine(lines[5], "INFO  :", "from a worker")) << lines[5];
}

// A worker thread's record is written while the main thread handles nothing (no event, no
// flush), in the order of logging, with its level and source, and a file line carries the
// time the record was logged.
TEST(WorkerThreadLogTest, WorkerRecordsReachTheTargetAtOnceInOrderWithTheirLoggingTime)
{
    TempDir dir;
    const std::string path = dir.file("client.log");
    FileCustomLog fileLog(path);
    fileLog.openLogFile();
    MemoryCustomLog memoryLog;
    int workerLine = 0;
    for (wxLog* target : {static_cast<wxLog*>(&fileLog), static_cast<wxLog*>(&memoryLog)}) {
        ActiveTarget active(target);
        relayWorkerLogsTo(target);
        std::thread worker;
        ASSERT_EQ(startThread(worker,
                              [&workerLine] {
                                  // Captures the line number of the next statement, to compare
                                  // with the source line the record carries.
                                  workerLine = __LINE__ + 1;
                                  QN_LOG_MESSAGE("first from %s", "a worker");
                                  QN_LOG_WARNING("second from a worker");
                              }),
                  0);
        worker.join();
        QN_LOG_MESSAGE("then the main thread");
        // Relaying stops in each pass before ActiveTarget restores the previous target.
        stopRelayingWorkerLogs();
    }

    const std::vector<std::string> lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(isLogLine(lines[1], "INFO  :", "first from a worker")) << lines[1];
    EXPECT_TRUE(isLogLine(lines[2], "WARN  :", "second from a worker")) << lines[2];
    EXPECT_TRUE(isLogLine(lines[3], "INFO  :", "then the main thread")) << lines[3];
    const std::vector<LogItem> items = memoryLog.copyItems();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].text, "first from a worker");
    EXPECT_EQ(items[0].level, wxLOG_Message);
    ASSERT_NE(items[0].info.filename, nullptr);
    EXPECT_NE(std::string(items[0].info.filename).find("LogTargetTests.cpp"), std::string::npos);
    EXPECT_EQ(items[0].info.line, workerLine);
    EXPECT_NE(items[0].info.timestampMS, 0);
    EXPECT_EQ(items[1].text, "second from a worker");
    EXPECT_EQ(items[1].level, wxLOG_Warning);
    EXPECT_EQ(items[2].text, "then the main thread");

    // A record that waited somewhere still carries the time it was logged.
    wxLogRecordInfo loggedEarlier;
    // A fixed time with 250 ms over a whole second. The file shows it to the second in local time,
    // so the expected line is formatted from the same seconds with localtime_r and holds in any
    // time zone.
    loggedEarlier.timestampMS = 981173106LL * 1000 + 250; // 2001-02-03 04:05:06 UTC
    FileLogUnderTest stamped(dir.file("stamped.log"));
    stamped.openLogFile();
    stamped.DoLogRecord(wxLOG_Message, "late", loggedEarlier);
    const std::time_t when = 981173106;
    std::tm local{};
    localtime_r(&when, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S INFO  :late", &local);
    EXPECT_EQ(linesOf(readFile(dir.file("stamped.log"))).back(), expected);
}

// The handler bound by the file log runs only when the queued EVT_CLEAR_LOG is dispatched. It
// leaves a single fresh header, and records after it append normally.
TEST(FileCustomLogTest, ClearLogLeavesAFileWithExactlyOneLogStartedLine)
{
    TempDir dir;
    const std::string path = dir.file("client.log");
    FileLogUnderTest log(path);
    log.openLogFile();
    for (int i = 0; i < 5; ++i)
        log.DoLogRecord(wxLOG_Warning, "before the clear", kNoInfo);

    postEvent(EVT_CLEAR_LOG);
    dispatchPendingEvents();

    const std::vector<std::string> lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isLogLine(lines[0], "INFO  :", "Log Started")) << lines[0];

    log.DoLogRecord(wxLOG_Message, "after the clear", kNoInfo);
    EXPECT_EQ(linesOf(readFile(path)).size(), 2u);
}

TEST(FileCustomLogTest, UnopenableFileShowsTheErrorBoxAndLinesGoToStandardError)
{
    TempDir dir;
    const std::string path = dir.file("missing/client.log");
    // The recorder is bound before openLogFile because the error box arrives as a posted event,
    // seen only at the dispatch below.
    EventRecorder boxes(EVT_MESSAGE_BOX);
    FileLogUnderTest log(path);

    // Standard error is captured before the failed open so the fallback line for the next record
    // is caught.
    StreamCapture errors(2, dir.file("stderr.txt"));
    log.openLogFile();
    log.DoLogRecord(wxLOG_Warning, "after the failure", kNoInfo);
    const std::string captured = errors.finish();

    dispatchPendingEvents();
    ASSERT_EQ(boxes.events.size(), 1u);
    const auto box = payloadOf<MessageBoxEvent>(boxes.events[0]);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->text, "The log file " + path + " cannot be opened (2)");
    EXPECT_EQ(box->style, MessageBoxEvent::kErrorStyle);

    const std::vector<std::string> lines = linesOf(captured);
    ASSERT_EQ(lines.size(), 1u) << captured;
    EXPECT_TRUE(isLogLine(lines[0], "WARN  :", "after the failure")) << lines[0];
    // The missing directory is not created, so no file appears.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FileCustomLogTest, NoLongerHandlesClearLogOnceDestroyed)
{
    TempDir dir;
    const std::string path = dir.file("client.log");
    {
        FileCustomLog log(path);
        log.openLogFile();
    }
    // Removing the file first makes the check meaningful: a clear handler still bound would write
    // a "Log Started" line and create the file again.
    std::filesystem::remove(path);
    postEvent(EVT_CLEAR_LOG);
    dispatchPendingEvents(); // a handler left bound would use a destroyed log
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PosixEventLogTest, PriorityFollowsTheLevel)
{
    // FatalError and Error share LOG_ERR, and every level below Warning maps to LOG_INFO.
    EXPECT_EQ(syslogPriority(wxLOG_FatalError), LOG_ERR);
    EXPECT_EQ(syslogPriority(wxLOG_Error), LOG_ERR);
    EXPECT_EQ(syslogPriority(wxLOG_Warning), LOG_WARNING);
    for (wxLogLevel level : {wxLOG_Message, wxLOG_Status, wxLOG_Info, wxLOG_Debug, wxLOG_Trace})
        EXPECT_EQ(syslogPriority(level), LOG_INFO) << "level " << level;
}

TEST(PosixEventLogTest, OnAndroidWritesTheLocalTimeAndTheTextToStandardOutput)
{
    TempDir dir;
    // The constructor argument picks the standard-output path that the test name calls Android.
    PosixLogUnderTest log(true);
    // Formats a time the way the expected stamp looks: "%c" in local time.
    const auto stampOf = [](std::time_t when) {
        std::tm local {};
        localtime_r(&when, &local);
        char stamp[1000];
        std::strftime(stamp, sizeof stamp, "%c", &local);
        return std::string(stamp);
    };

    // The time is read before and after the write, so a second that turns over during the call
    // still matches one of the two stamps.
    const std::time_t before = std::time(nullptr);
    StreamCapture output(1, dir.file("stdout.txt"));
    log.DoLogRecord(wxLOG_Warning, wxString::FromUTF8("Gerät bereit"), kNoInfo);
    const std::string captured = output.finish();
    const std::time_t after = std::time(nullptr);

    ASSERT_GE(captured.size(), 2u);
    const std::string suffix = ": Gerät bereit\n";
    ASSERT_GT(captured.size(), suffix.size());
    EXPECT_EQ(captured.substr(captured.size() - suffix.size()), suffix);
    const std::string stamp = captured.substr(0, captured.size() - suffix.size());
    EXPECT_TRUE(stamp == stampOf(before) || stamp == stampOf(after)) << stamp;
}

// Each record is both posted as an EVT_LOG_ITEM event and kept for copyItems. The events are
// queued while the target is active and seen only at the dispatch after its scope ends.
TEST(MemoryCustomLogTest, PostsEachRecordWithLevelTextAndSource)
{
    EventRecorder posted(EVT_LOG_ITEM);
    MemoryCustomLog log;
    int line = 0;
    {
        ActiveTarget active(&log);
        // Line of the wxLogWarning call, compared with the source line carried by the first item.
        line = __LINE__ + 1;
        wxLogWarning("disk %s is full", "sda");
        wxLogMessage("second");
    }
    dispatchPendingEvents();

    ASSERT_EQ(posted.events.size(), 2u);
    const auto first = payloadOf<LogItemEvent>(posted.events[0]);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->level, wxLOG_Warning);
    EXPECT_EQ(first->text, "disk sda is full");
    ASSERT_NE(first->info.filename, nullptr);
    EXPECT_NE(std::string(first->info.filename).find("LogTargetTests.cpp"), std::string::npos);
    EXPECT_EQ(first->info.line, line);
    const auto second = payloadOf<LogItemEvent>(posted.events[1]);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->level, wxLOG_Message);
    EXPECT_EQ(second->text, "second");

    const std::vector<LogItem> items = log.copyItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text, "disk sda is full");
    EXPECT_EQ(items[0].info.line, line);
    EXPECT_EQ(items[1].level, wxLOG_Message);
}

// 10005 records are all posted as events, but only the newest 10000 are kept. Records 0 to 4 are
// dropped, so the first kept one is "record 5".
TEST(MemoryCustomLogTest, KeepsTheNewestRecordsUpToItsBound)
{
    EventRecorder posted(EVT_LOG_ITEM);
    MemoryLogUnderTest log;
    const std::size_t total = MemoryCustomLog::kMaxItems + 5;
    for (std::size_t i = 0; i < total; ++i)
        log.DoLogRecord(wxLOG_Message, wxString::Format("record %zu", i), kNoInfo);
    dispatchPendingEvents();

    EXPECT_EQ(MemoryCustomLog::kMaxItems, 10000u);
    EXPECT_EQ(posted.events.size(), total);
    const std::vector<LogItem> items = log.copyItems();
    ASSERT_EQ(items.size(), MemoryCustomLog::kMaxItems);
    EXPECT_EQ(items.front().text, "record 5");
    EXPECT_EQ(items.back().text, wxString::Format("record %zu", total - 1));
}

TEST(MemoryCustomLogTest, ClearLogEmptiesTheRecordsAndPostsLogCleared)
{
    EventRecorder cleared(EVT_LOG_CLEARED);
    MemoryLogUnderTest log;
    for (int i = 0; i < 3; ++i)
        log.DoLogRecord(wxLOG_Error, "kept until the clear", kNoInfo);

    postEvent(EVT_CLEAR_LOG);
    dispatchPendingEvents(); // runs the clear; its EVT_LOG_CLEARED is queued meanwhile
    dispatchPendingEvents();

    EXPECT_TRUE(log.copyItems().empty());
    ASSERT_EQ(cleared.events.size(), 1u);

    // After a clear, storage starts empty and collects new records again.
    log.DoLogRecord(wxLOG_Error, "after the clear", kNoInfo);
    EXPECT_EQ(log.copyItems().size(), 1u);
}

TEST(MemoryCustomLogTest, NoLongerHandlesClearLogOnceDestroyed)
{
    EventRecorder cleared(EVT_LOG_CLEARED);
    { MemoryCustomLog log; }
    postEvent(EVT_CLEAR_LOG);
    // The second dispatch would deliver an EVT_LOG_CLEARED queued by a handler still bound.
    dispatchPendingEvents();
    dispatchPendingEvents();
    EXPECT_TRUE(cleared.events.empty());
}
