/*
 * Tests Debug Mode. cutDebugSpans pulls marked spans out of a log stream, and DebugMode, once
 * bound, answers each EVT_DEBUG_MODE_REQUEST. The fixture supplies the connection count, a counter
 * for driver creations, a fixed clock, the system-log and output paths and a zero delay. It
 * records debug-level and message-box events. An accepted request switches the driver's debug
 * level on with the clock value as its tag, and the next one switches it off and cuts the span
 * into the output file.
 */
#include "app/service/DebugMode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "DeviceTestSupport.h"

using namespace devicetest;
namespace fs = std::filesystem;
using testsupport::writeFile;

namespace {

TEST(DebugSpans, CutFromTheOpeningLineToTheClosingOne)
{
    // A span opens on a line that holds the tag followed by ", 1" and closes on a line with the
    // tag followed by ", 0". A close seen before any open is dropped. A span left open runs to the
    // end and gains a final newline. Lines between spans, such as "x", are left out. A line
    // holding both markers only opens a span.
    const struct {
        const char* name;
        const char* log;
        const char* cut;
    } cases[] = {
        {"one span", "a\nt 77, 1\nb\nt 77, 0\nc\n", "t 77, 1\nb\nt 77, 0\n"},
        {"no marker", "a\nt 78, 1\nb\n", ""},
        {"left open", "a\nt 77, 1\nb", "t 77, 1\nb\n"},
        {"closing line first", "t 77, 0\nt 77, 1\nt 77, 0\n", "t 77, 1\nt 77, 0\n"},
        {"both on the opening line", "t 77, 1 77, 0\nb\nt 77, 0\nc\n", "t 77, 1 77, 0\nb\nt 77, 0\n"},
        {"two spans", "t 77, 1\nt 77, 0\nx\nt 77, 1\ny\n", "t 77, 1\nt 77, 0\nt 77, 1\ny\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream log(c.log);
        EXPECT_EQ(cutDebugSpans(log, "77"), c.cut);
    }
}

class DebugModeTest : public testing::Test {
protected:
    // Binding in the constructor and unbinding in the destructor keep any binding from outliving
    // debugMode.
    DebugModeTest() { debugMode.bindEventHandlers(true); }
    ~DebugModeTest() override { debugMode.bindEventHandlers(false); }

    void request()
    {
        postEvent(EVT_DEBUG_MODE_REQUEST);
        dispatch();
    }

    std::vector<wxString> boxTexts() const
    {
        std::vector<wxString> texts;
        for (const auto& box : recorder.payloads<MessageBoxEvent>(EVT_MESSAGE_BOX))
            texts.push_back(box.text);
        return texts;
    }

    // dir is declared first so the paths below can be built from it. debugMode's lambdas capture
    // this, so connections, driverCreations and now are read at the moment a request is handled.
    TempDir dir;
    const std::string systemLog = dir.file("syslog");
    const std::string output = dir.file("quorlan_driver.log");
    std::size_t connections = 1;
    int driverCreations = 0;
    std::int64_t now = 1700000000123456;
    DebugMode debugMode{DebugMode::Context{[this] { return connections; }, [this] { ++driverCreations; },
                                           [this] { return now; }, systemLog, output, std::chrono::milliseconds(0)}};
    EventRecorder recorder{{EVT_SET_DRIVER_DEBUG_LEVEL, EVT_MESSAGE_BOX}};
};

TEST_F(DebugModeTest, OnlyWithExactlyOneConnection)
{
    // A count of 0 and a count of 2 each get their own message and no debug-level event. The state
    // stays off, so the later request with one connection turns Debug Mode on.
    for (std::size_t count : {0u, 2u}) {
        SCOPED_TRACE(count);
        recorder.clear();
        connections = count;
        request();
        EXPECT_EQ(recorder.count(EVT_SET_DRIVER_DEBUG_LEVEL), 0u);
        EXPECT_EQ(boxTexts(), std::vector<wxString>{count == 0
                                                        ? "Please connect to a server before using Debug Mode"
                                                        : "Please connect to only *one* server before using Debug Mode"});
    }
    EXPECT_EQ(driverCreations, 0);
    // Nothing changed: the next accepted request switches Debug Mode on.
    connections = 1;
    request();
    ASSERT_EQ(recorder.payloads<SetDebugLevelPayload>(EVT_SET_DRIVER_DEBUG_LEVEL).size(), 1u);
    EXPECT_EQ(recorder.payloads<SetDebugLevelPayload>(EVT_SET_DRIVER_DEBUG_LEVEL)[0].on, 1);
}

// The span's marker is chosen when it starts and names its end too; the end cuts the span
// out of the system log into a new private file that replaces a link planted at its path.
TEST_F(DebugModeTest, ASpanIsMarkedAndCutIntoAPrivateFile)
{
    request();
    // The clock moves on before the ending request, yet both events carry the first tag, so the
    // end reuses the tag chosen at the start.
    now += 5000000;
    const std::string victim = dir.file("victim");
    writeFile(victim, "keep\n");
    fs::create_symlink(victim, output);
    // The log is written after the first request; only the marked lines and the line between them
    // are cut.
    writeFile(systemLog, "before\nDec 16 k: 1700000000123456, 1\nusb line\nDec 16 k: 1700000000123456, 0\nafter\n");
    request();

    const auto levels = recorder.payloads<SetDebugLevelPayload>(EVT_SET_DRIVER_DEBUG_LEVEL);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].on, 1);
    EXPECT_EQ(levels[0].tag, "1700000000123456");
    EXPECT_EQ(levels[1].on, 0);
    EXPECT_EQ(levels[1].tag, "1700000000123456");
    EXPECT_EQ(driverCreations, 2);

    // The end of the span (EVT_DEBUG_MODE_FINISHED) has cut the lines out.
    EXPECT_EQ(readFile(victim), "keep\n");
    struct stat status {};
    // lstat, not stat, so the check sees the path itself rather than a link's target.
    ASSERT_EQ(lstat(output.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(output), "Dec 16 k: 1700000000123456, 1\nusb line\nDec 16 k: 1700000000123456, 0\n");
    EXPECT_EQ(boxTexts(), std::vector<wxString>{"Debugging information can be found on this machine in " + output});
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir.path))
        EXPECT_EQ(entry.path().filename().string().rfind(".quorlan", 0), std::string::npos) << entry.path();
}

// Each failure is told on standard error and, for a daemon whose standard error goes
// nowhere, in the client's log; the closing message comes all the same.
TEST_F(DebugModeTest, AFailedCutIsAnErrorOnStandardErrorAndInTheLog)
{
    const struct {
        const char* name;
        std::function<void()> prepare;
        const char* error;
        // In the first case no system log exists and an empty file is still left at the output
        // path. In the second, the output path is a directory holding a file, and it is left in
        // place.
        bool emptyOutput; // an empty file is left at the output path
    } cases[] = {
        {"no system log", [] {}, "Error 2 at debug finished, No such file or directory", true},
        {"output path is a directory",
         [&] {
             writeFile(systemLog, "Dec 16 k: 1700000000123456, 1\n");
             fs::remove(output);
             fs::create_directory(output);
             writeFile(output + "/kept", "");
         },
         "Error 21 at debug finished, Is a directory", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        // prepare runs before the opening request, so the files are set up as the case wants by
        // the time the span ends.
        c.prepare();
        request();
        // Both captures start only around the ending request, and the whole of standard error must
        // equal the message exactly.
        CapturedLog log;
        testing::internal::CaptureStderr();
        request();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
        EXPECT_TRUE(log.contains(wxLOG_Error, c.error));
        EXPECT_EQ(boxTexts().size(), 1u);
        EXPECT_EQ(fs::is_regular_file(output) && readFile(output).empty(), c.emptyOutput);
    }
    // The file inside the directory is still present and empty, so the failed cut neither wrote
    // into the directory nor removed it.
    EXPECT_EQ(readFile(output + "/kept"), "");
    for (const auto& entry : fs::directory_iterator(dir.path))
        EXPECT_EQ(entry.path().filename().string().rfind(".quorlan", 0), std::string::npos) << entry.path();
}

} // namespace
