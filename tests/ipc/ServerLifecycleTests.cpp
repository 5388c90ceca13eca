/*
 * Tests how a PosixIPCServer starts and stops, using the IPCServerTest fixture's paths and its
 * startServer and stopServer. Start must create the request and response FIFOs, the socket
 * directory and the socket with fixed modes, whatever the umask, and stop must remove them.
 * Objects left beforehand at those paths must be replaced without following links. A socket
 * directory that cannot be replaced disables only the socket, and a pipe that cannot be created
 * fails start with one error record. Stop must answer requests in flight and return promptly while
 * idle clients hold channel threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <wx/log.h>

#include "ipc/ControlClient.h"
#include "ipc/IPCServerFixture.h"
#include "support/CapturedLog.h"

using namespace ipctest;
using testsupport::CapturedLog;
using testsupport::readFile;

namespace {

// Snapshot of one path as lstat reports it; when lstat fails, exists is false and every other
// field is zero.
struct FileState {
    bool exists;
    mode_t type;
    mode_t mode;
    uid_t owner;
};

FileState stateOf(const std::string& path)
{
    struct stat status {};
    // lstat rather than stat, so a symbolic link reports S_IFLNK and not its target's type; the
    // planted-link tests depend on this.
    if (lstat(path.c_str(), &status) != 0)
        return FileState{false, 0, 0, 0};
    // 07777 keeps the setuid, setgid and sticky bits as well as the permission bits, so an extra
    // bit set by the server would also fail a mode check.
    return FileState{true, status.st_mode & S_IFMT, status.st_mode & 07777, status.st_uid};
}

void writeFile(const std::string& path, const std::string& content, mode_t mode)
{
    testsupport::writeFile(path, content);
    // The chmod after writing makes the mode exact regardless of the umask; its result is not
    // checked.
    chmod(path.c_str(), mode);
}

// True only when a pipe round trip and then a socket round trip each come back as "answer:"
// followed by the text sent; because of the && the socket is tried only after the pipe answered.
bool bothChannelsAnswer(const IPCPaths& paths)
{
    const auto overPipe = pipeExchange(paths, "PIPE\n");
    wxString overSocket;
    wxString error;
    return overPipe == "answer:PIPE" &&
           sendIPCRequestTo(paths.socketPath.c_str(), "SOCKET", overSocket, error) &&
           overSocket == "answer:SOCKET";
}

} // namespace

TEST_F(IPCServerTest, ObjectsGetTheirModesWhateverTheFileCreationMask)
{
    // Run once with the restrictive mask 077 and once with no mask: under 077 a pipe relying on
    // its creation mode would end at 0600 rather than 0622 or 0644.
    for (mode_t mask : {mode_t(077), mode_t(0)}) {
        const mode_t previousMask = umask(mask);
        const bool started = startServer();
        // The mask is restored before the assertion, so a failed start does not leave it changed
        // for later tests.
        umask(previousMask);
        ASSERT_TRUE(started) << "mask " << mask;

        const struct {
            const std::string& path;
            mode_t type;
            mode_t mode;
        } expected[] = {
            {paths.requestPipe, S_IFIFO, 0622},
            {paths.responsePipe, S_IFIFO, 0644},
            {paths.socketDirectory, S_IFDIR, 0755},
            {paths.socketPath, S_IFSOCK, 0666},
        };
        for (const auto& object : expected) {
            const FileState state = stateOf(object.path);
            EXPECT_TRUE(state.exists) << object.path;
            EXPECT_EQ(state.type, object.type) << object.path;
            EXPECT_EQ(state.mode, object.mode) << object.path << " with mask " << mask;
            EXPECT_EQ(state.owner, geteuid()) << object.path;
        }

        // Everything must be gone after stop, and the second pass must then start again on the
        // same paths.
        stopServer();
        for (const auto& object : expected)
            EXPECT_FALSE(stateOf(object.path).exists) << object.path << " is removed at stop";
    }
}

// What a crashed run or another local user may have left at the channel's paths.
struct Planted {
    const char* name;
    // The second argument is the test directory, not the victim itself; each lambda appends
    // "/victim" or "/victim-dir" to reach it.
    std::function<void(const IPCPaths&, const std::string& victim)> plant;
};

class PlantedObjectTest : public IPCServerTest, public testing::WithParamInterface<Planted> {};

TEST_P(PlantedObjectTest, IsReplacedAndNeverFollowed)
{
    // A file and a directory that a symbolic link could lead the server to.
    const std::string victimFile = directory.file("victim");
    const std::string victimDirectory = directory.file("victim-dir");
    // The 0600 and 0700 modes differ from every mode the server sets, so a chmod made through a
    // followed link would show below.
    writeFile(victimFile, "keep", 0600);
    ASSERT_EQ(mkdir(victimDirectory.c_str(), 0700), 0);

    // Planted before start, so the server meets the object when it creates its channels.
    GetParam().plant(paths, directory.path.string());
    ASSERT_TRUE(startServer());
    EXPECT_TRUE(bothChannelsAnswer(paths));

    EXPECT_EQ(stateOf(paths.requestPipe).type, mode_t(S_IFIFO));
    EXPECT_EQ(stateOf(paths.responsePipe).type, mode_t(S_IFIFO));
    EXPECT_EQ(stateOf(paths.responsePipe).mode, mode_t(0644));
    EXPECT_EQ(stateOf(paths.socketDirectory).type, mode_t(S_IFDIR));
    EXPECT_EQ(stateOf(paths.socketPath).type, mode_t(S_IFSOCK));

    // Unchanged contents, modes and no socket inside victim-dir show the server never wrote,
    // changed the mode of or bound through a link.
    EXPECT_EQ(readFile(victimFile), "keep");
    EXPECT_EQ(stateOf(victimFile).type, mode_t(S_IFREG));
    EXPECT_EQ(stateOf(victimFile).mode, mode_t(0600));
    EXPECT_EQ(stateOf(victimDirectory).mode, mode_t(0700));
    EXPECT_FALSE(stateOf(victimDirectory + "/socket").exists);

    // Stop must remove only its own objects and leave the link targets in place.
    stopServer();
    EXPECT_EQ(readFile(victimFile), "keep");
    EXPECT_TRUE(stateOf(victimDirectory).exists);
}

INSTANTIATE_TEST_SUITE_P(
    IPCServer, PlantedObjectTest,
    testing::Values(
        Planted{"FileAtRequestPipe",
                [](const IPCPaths& p, const std::string&) { writeFile(p.requestPipe, "stale", 0666); }},
        Planted{"LinkAtRequestPipe",
                [](const IPCPaths& p, const std::string& d) { symlink((d + "/victim").c_str(), p.requestPipe.c_str()); }},
        Planted{"LinkAtResponsePipe",
                [](const IPCPaths& p, const std::string& d) { symlink((d + "/victim").c_str(), p.responsePipe.c_str()); }},
        Planted{"StalePipeOfAnotherMode",
                [](const IPCPaths& p, const std::string&) {
                    mkfifo(p.responsePipe.c_str(), 0600);
                    // The chmod after mkfifo makes the stale pipe exactly 0666 despite the umask;
                    // the server must bring it to 0644.
                    chmod(p.responsePipe.c_str(), 0666);
                }},
        Planted{"StaleSocketDirectory",
                [](const IPCPaths& p, const std::string&) {
                    mkdir(p.socketDirectory.c_str(), 0777);
                    // A regular file sits where the socket belongs, inside a world-writable
                    // directory.
                    writeFile(p.socketPath, "", 0777);
                }},
        Planted{"LinkAtSocketDirectory",
                [](const IPCPaths& p, const std::string& d) {
                    symlink((d + "/victim-dir").c_str(), p.socketDirectory.c_str());
                }},
        Planted{"FileAtSocketDirectory",
                [](const IPCPaths& p, const std::string&) { writeFile(p.socketDirectory, "", 0666); }}),
    [](const testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

TEST_F(IPCServerTest, SocketDirectoryThatCannotBeReplacedDisablesOnlyTheSocket)
{
    ASSERT_EQ(mkdir(paths.socketDirectory.c_str(), 0777), 0);
    // A file the server did not create stays in the directory, so the directory cannot simply be
    // replaced.
    writeFile(paths.socketDirectory + "/other", "theirs", 0644);

    server = std::make_unique<PosixIPCServer>(
        paths, [](const IPCRequest& request) { return "answer:" + request.text; }, false);
    ASSERT_TRUE(server->start());
    EXPECT_EQ(pipeExchange(paths, "LIST\n"), "answer:LIST");
    // The pipe still serves while no socket exists and connecting fails.
    EXPECT_FALSE(stateOf(paths.socketPath).exists);
    EXPECT_LT(connectSocket(paths.socketPath), 0);
    EXPECT_EQ(readFile(paths.socketDirectory + "/other"), "theirs");
}

TEST_F(IPCServerTest, StartFailsWhenAPipeCannotBeCreated)
{
    // This directory is never created, so mknod under it fails with ENOENT, error 2 in the
    // expected log text.
    const std::string missing = directory.file("missing");
    const struct {
        const char* name;
        IPCPaths paths;
        std::string log;
    } cases[] = {
        {"request pipe",
         {missing + "/request", paths.responsePipe, paths.socketDirectory, paths.socketPath},
         "IPC Server (mknod server pipe " + missing + "/request) failed, error 2 (No such file or directory)"},
        {"response pipe",
         {paths.requestPipe, missing + "/response", paths.socketDirectory, paths.socketPath},
         "IPC Server (mknod server response pipe " + missing +
             "/response) failed, error 2 (No such file or directory)"},
    };
    for (const auto& c : cases) {
        CapturedLog log;
        PosixIPCServer failing(c.paths, [](const IPCRequest&) { return wxString(); }, false);
        EXPECT_FALSE(failing.start()) << c.name;
        // Stop after a failed start must add no record, since exactly one is expected.
        failing.stop();
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].text, wxString::FromUTF8(c.log)) << c.name;
        EXPECT_EQ(records[0].level, wxLOG_Error) << c.name;
        EXPECT_EQ(records[0].component, "PosixIPCServer") << c.name;
        // No request pipe or socket directory may remain; in the response-pipe case the request
        // pipe made first must have been removed again.
        EXPECT_FALSE(stateOf(c.paths.requestPipe).exists) << c.name;
        EXPECT_FALSE(stateOf(c.paths.socketDirectory).exists) << c.name;
    }
}

TEST_F(IPCServerTest, StopAnswersRequestsInFlightWithServiceStopping)
{
    // Counted before start, so the check at the end shows that stop joined every thread the server
    // started.
    const int threadsBefore = threadCount();
    // The processor blocks on release until it is let go, so both requests are still inside it
    // when stop begins.
    answer = [this](const IPCRequest&) {
        release.wait();
        return wxString("ERROR: Service stopping");
    };
    ASSERT_TRUE(startServer());

    // Shared pointers keep each client thread's result alive however long that thread runs.
    auto pipeAnswer = std::make_shared<std::optional<std::string>>();
    auto socketAnswer = std::make_shared<wxString>();
    clients.emplace_back([this, pipeAnswer] { *pipeAnswer = pipeExchange(paths, "USE,host.1\n"); });
    clients.emplace_back([this, socketAnswer] {
        wxString error;
        sendIPCRequestTo(paths.socketPath.c_str(), "USE,host.2", *socketAnswer, error);
    });
    // Stop is called only once both requests have reached the processor.
    ASSERT_TRUE(waitForRequests(2));

    const auto before = std::chrono::steady_clock::now();
    stopServer();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    for (auto& client : clients)
        client.join();
    clients.clear();
    EXPECT_EQ(*pipeAnswer, "ERROR: Service stopping");
    EXPECT_EQ(*socketAnswer, "ERROR: Service stopping");
    // A joined thread can linger in /proc for a moment after it has ended.
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; }, 1s)) << threadCount();
}

// Each leaves a channel thread waiting on a client that does nothing, far within the idle
// time; stop must not wait for any of them.
struct IdleClient {
    const char* name;
    // Returns the descriptors to close once the server has stopped; `requestArrived` waits
    // until the processor has been called.
    std::function<std::vector<int>(const IPCPaths&, const std::function<bool()>& requestArrived)> begin;
};

class IdleClientTest : public IPCServerTest, public testing::WithParamInterface<IdleClient> {};

TEST_P(IdleClientTest, StopReturnsPromptlyAndJoinsEveryThread)
{
    const int threadsBefore = threadCount();
    // Far more than the socket takes without a reader; made once, so that stop only waits
    // for the channel, not for the processor building it.
    const wxString big(std::string(1 << 20, 'x'));
    answer = [&big](const IPCRequest& request) { return request.text == "BIG" ? big : "answer:" + request.text; };
    ASSERT_TRUE(startServer());
    // requestArrived wraps waitForRequests(1), so a client can wait until its request has reached
    // the processor.
    const std::vector<int> held = GetParam().begin(paths, [this] { return waitForRequests(1); });

    // Waiting out the idle time would take the whole of it; half of it is far more than a
    // slow machine needs to stop.
    const auto before = std::chrono::steady_clock::now();
    stopServer();
    // The bound is half of kDefaultIdleTimeout, so a stop that waited for an idle client to time
    // out would fail it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, PosixIPCServer::kDefaultIdleTimeout / 2);
    // A joined thread can linger in /proc for a moment after it has ended.
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; }, 5s)) << threadCount();
    // Stop still removes the pipes and the socket directory while clients hold descriptors on
    // them.
    EXPECT_FALSE(stateOf(paths.requestPipe).exists);
    EXPECT_FALSE(stateOf(paths.socketDirectory).exists);
    // Closed only after stop, so stop ran while every one of them was open.
    for (int fd : held)
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    IPCServer, IdleClientTest,
    testing::Values(
        IdleClient{"WriterHoldsRequestPipe",
                   [](const IPCPaths& p, const std::function<bool()>&) { return std::vector<int>{openRequestPipe(p)}; }},
        IdleClient{"WriterStopsMidLine",
                   [](const IPCPaths& p, const std::function<bool()>&) {
                       const int fd = openRequestPipe(p);
                       // Two bytes and no line end, so the reader keeps waiting for the rest of
                       // the line.
                       EXPECT_EQ(write(fd, "LI", 2), 2);
                       return std::vector<int>{fd};
                   }},
        IdleClient{"NobodyReadsTheAnswerPipe",
                   [](const IPCPaths& p, const std::function<bool()>& requestArrived) {
                       const int fd = openRequestPipe(p);
                       // A whole request, then the writer closes; its answer goes to a response
                       // pipe this client never opens.
                       EXPECT_EQ(write(fd, "LIST\n", 5), 5);
                       close(fd);
                       EXPECT_TRUE(requestArrived());
                       return std::vector<int>{};
                   }},
        IdleClient{"SilentConnection",
                   [](const IPCPaths& p, const std::function<bool()>&) { return std::vector<int>{connectSocket(p.socketPath)}; }},
        IdleClient{"ConnectionThatDoesNotReadItsAnswer",
                   [](const IPCPaths& p, const std::function<bool()>& requestArrived) {
                       const int fd = connectSocket(p.socketPath);
                       // Byte 0x04 ends a socket request; MSG_NOSIGNAL turns a closed peer into an
                       // error instead of SIGPIPE.
                       EXPECT_EQ(send(fd, "BIG\x04", 4, MSG_NOSIGNAL), 4);
                       EXPECT_TRUE(requestArrived());
                       return std::vector<int>{fd};
                   }}),
    [](const testing::TestParamInfo<IdleClient>& info) { return std::string(info.param.name); });
