/*
 * Toggles a debug mode in which the driver logs to the system log, then copies the marked lines
 * into an output file. The first request switches the driver on with a marker made from the
 * current microseconds. The second switches it off with the same marker and posts
 * EVT_DEBUG_MODE_FINISHED. That handler waits, syncs and writes the spans cut by cutDebugSpans to
 * context.outputPath through a temporary file. debugMode and debugMarker carry the state from one
 * request to the next.
 */
#include "app/service/DebugMode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "app/ConsoleController.h"
#include "app/EventPayloads.h"
#include "app/Log.h"
#include "app/SystemErrorText.h"
#include "app/WholeBuffer.h"

namespace {

constexpr const char* kNoConnectionText = "Please connect to a server before using Debug Mode";
constexpr const char* kSeveralConnectionsText = "Please connect to only *one* server before using Debug Mode";
constexpr const char* kQuestionText =
    "Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use Debug Mode?";
constexpr const char* kDoneText = "Debugging information can be found on this machine in %s";
constexpr const char* kExtractionErrorText = "Error %d at debug finished, %s";

void postMessageBox(const wxString& text, long long style)
{
    postPayloadEvent(EVT_MESSAGE_BOX, MessageBoxEvent(text, style));
}

void postDriverDebugLevel(bool on, const wxString& marker)
{
    SetDebugLevelPayload level;
    level.on = on ? 1 : 0;
    level.tag = marker.Clone();
    postPayloadEvent(EVT_SET_DRIVER_DEBUG_LEVEL, level);
}

// A daemon's standard error goes nowhere, so the client's log has the error as well.
void reportExtractionError(int error)
{
    const std::string text = systemErrorText(error);
    std::fprintf(stderr, kExtractionErrorText, error, text.c_str());
    std::fflush(stderr);
    QN_LOG_ERROR(kExtractionErrorText, error, text);
}

} // namespace

// A line that opens a span is never also its end; a span left open runs to the end of the log.
std::string cutDebugSpans(std::istream& log, const std::string& marker)
{
    // For example, marker "123" opens a span at a line containing "123, 1" and closes it at a line
    // containing "123, 0". Lines outside every span are dropped.
    const std::string begins = marker + ", 1";
    const std::string ends = marker + ", 0";
    std::string cut;
    std::string line;
    bool inSpan = false;
    while (std::getline(log, line)) {
        const bool opens = !inSpan && line.find(begins) != std::string::npos;
        if (!inSpan && !opens)
            continue;
        cut += line;
        cut += '\n';
        // An opening line leaves the span open even if it also holds the end text. A later line
        // holding the end text is kept and then closes the span.
        inSpan = opens || line.find(ends) == std::string::npos;
    }
    return cut;
}

DebugMode::DebugMode(Context context) : context(std::move(context)) {}

void DebugMode::bindEventHandlers(bool bind)
{
    static const EventBinding<DebugMode> bindings[] = {
        {EVT_DEBUG_MODE_REQUEST, &DebugMode::handleDebugModeRequest},
        {EVT_DEBUG_MODE_FINISHED, &DebugMode::handleDebugModeFinished},
    };
    if (bind)
        events.bind(this, bindings);
    else
        events.unbind();
}

void DebugMode::handleDebugModeRequest(wxThreadEvent&)
{
    const std::size_t connections = context.connectionCount();
    // Exactly one connection is required. Zero and several each get their own error box and leave
    // the mode unchanged.
    if (connections != 1) {
        postMessageBox(connections == 0 ? kNoConnectionText : kSeveralConnectionsText, MessageBoxEvent::kErrorStyle);
        return;
    }
    // The question is asked only when switching on.
    if (!debugMode)
        askQuestion(kQuestionText);
    context.ensureClientDriver();
    debugMode = !debugMode;
    if (debugMode) {
        // The marker is the microsecond time as decimal text, so lines from different sessions in
        // the shared system log are told apart.
        debugMarker = wxString::Format("%lld", static_cast<long long>(context.nowMicroseconds()));
        postDriverDebugLevel(true, debugMarker);
        return;
    }
    // Switching off reuses the marker from switching on, so the driver's closing line ends the
    // same span.
    postDriverDebugLevel(false, debugMarker);
    postEvent(EVT_DEBUG_MODE_FINISHED);
}

void DebugMode::handleDebugModeFinished(wxThreadEvent&)
{
    // Waiting context.settleTime gives the driver's last lines time to reach the system log before
    // it is read.
    std::this_thread::sleep_for(context.settleTime); // resumes after a signal
    sync();
    writeDebugLog();
    postMessageBox(wxString::Format(kDoneText, context.outputPath), MessageBoxEvent::kInformationStyle);
}

// A system log that cannot be read leaves an empty file, as an empty cut does.
void DebugMode::writeDebugLog()
{
    std::string cut;
    {
        std::ifstream log(context.systemLogPath);
        if (!log.is_open())
            reportExtractionError(errno);
        else if (cut = cutDebugSpans(log, debugMarker.utf8_string()); log.bad())
            reportExtractionError(EIO);
    }
    const std::string& path = context.outputPath;
    const std::size_t slash = path.rfind('/');
    // "/x" gives "/", "a/b" gives "a" and a bare name gives ".". The temporary file thus lies in
    // the output's directory, and rename can replace the output in one step.
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = directory + "/.quorlan_driver.log.XXXXXX";
    std::vector<char> temporary(name.begin(), name.end());
    temporary.push_back('\0');
    // mkostemp replaces the six X characters with a unique name and creates the file exclusively.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        reportExtractionError(errno);
        return;
    }
    // When fchmod fails the write is skipped and fchmod's errno is what gets reported.
    const int writeError = fchmod(fd, 0600) == 0 ? writeWholeBuffer(fd, cut.data(), cut.size()) : errno;
    const bool closed = close(fd) == 0;
    // The output is replaced only after a full write and close. On any failure the temporary file
    // is removed and any earlier output stays as it was.
    if (writeError != 0 || !closed || rename(temporary.data(), path.c_str()) != 0) {
        reportExtractionError(writeError != 0 ? writeError : errno);
        unlink(temporary.data());
    }
}
