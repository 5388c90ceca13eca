#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/Log.h"
#include "ipc/ControlClient.h"
#include "ipc/IPCServerFixture.h"
#include "support/CapturedLog.h"

using namespace ipctest;

TEST_F(IPCServerTest, SocketRequestAndAnswerAreExact)
{
    const std::string longest(PosixIPCServer::kMaxRequestBytes, 'a');
    const std::string requestTexts[] = {"LIST", "", "USE,h\xc3\xa9.1", "LIST\n", longest};
    ASSERT_TRUE(startServer());
    for (const std::string& text : requestTexts) {
        wxString received;
        wxString error;
        ASSERT_TRUE(sendIPCRequestTo(paths.socketPath.c_str(), wxString::FromUTF8(text), received, error))
            << error;
        EXPECT_EQ(utf8(received), "answer:" + text);
        ASSERT_FALSE(requests().empty());
        EXPECT_EQ(utf8(requests().back().text), text);
        EXPECT_TRUE(requests().back().privileged) << "a peer of our own user";
    }
    EXPECT_EQ(requests().size(), std::size(requestTexts));
}

TEST_F(IPCServerTest, SocketRequestEndsAtItsTerminator)
{
    const struct {
        const char* name;
        std::string sent;
        std::string request;
    } cases[] = {
        {"bytes after the terminator", std::string("LIST\x04MORE"), "LIST"},
        {"not UTF-8", std::string("\xff\xfe\x04"), ""},
    };
    ASSERT_TRUE(startServer());
    for (const auto& c : cases) {
        const SocketOutcome outcome = socketExchange(paths.socketPath, c.sent);
        EXPECT_TRUE(outcome.closed) << c.name;
        EXPECT_EQ(outcome.bytes, "answer:" + c.request) << c.name;
        ASSERT_FALSE(requests().empty());
        EXPECT_EQ(utf8(requests().back().text), c.request) << c.name;
    }
}

TEST_F(IPCServerTest, SocketAnswerLargerThanTheSocketBufferArrivesWhole)
{
    std::string big;
    for (int i = 0; big.size() < 1000000; ++i)
        big += "device " + std::to_string(i) + " \xe2\x82\xac\n";
    answer = [&](const IPCRequest&) { return wxString::FromUTF8(big); };
    ASSERT_TRUE(startServer());
    wxString received;
    wxString error;
    ASSERT_TRUE(sendIPCRequestTo(paths.socketPath.c_str(), "LIST", received, error)) << error;
    EXPECT_EQ(utf8(received), big);
}

TEST_F(IPCServerTest, IncompleteOrOverlongSocketRequestIsNeverProcessed)
{
    ASSERT_TRUE(startServer());

    // Closed before the terminator.
    const int early = connectSocket(paths.socketPath);
    ASSERT_GE(early, 0);
    ASSERT_EQ(send(early, "LIST", 4, MSG_NOSIGNAL), 4);
    shutdown(early, SHUT_WR);
    const SocketOutcome cut = readUntilClosed(early);
    close(early);
    EXPECT_TRUE(cut.closed);
    EXPECT_EQ(cut.bytes, "");

    // One byte over the limit: the connection is cut off, not a shortened request run.
    const SocketOutcome tooLong =
        socketExchange(paths.socketPath, std::string(PosixIPCServer::kMaxRequestBytes + 1, 'a') + "\x04");
    EXPECT_TRUE(tooLong.closed);
    EXPECT_EQ(tooLong.bytes, "");
    wxString received;
    wxString error;
    EXPECT_FALSE(sendIPCRequestTo(paths.socketPath.c_str(),
                                  wxString(std::string(PosixIPCServer::kMaxRequestBytes + 1000, 'a')),
                                  received, error))
        << "the control client reports the refusal as an error, not as an empty answer";

    EXPECT_TRUE(requests().empty());
}

// The time runs from the accept, so that a peer sending a byte now and then cannot hold its
// place longer than a silent one; a slow request that ends in time is served.
TEST_F(IPCServerTest, RequestMustArriveWithinTheTimeOfItsAccept)
{
    const auto limit = 1000ms;
    const struct {
        const char* name;
        std::string bytes; // sent one every 150 ms, then the last again and again
        bool answered;
    } cases[] = {
        {"silent", "", false},
        {"trickling", "TRICKLE", false},
        {"slow but in time", "SLOW\x04", true},
    };
    ASSERT_TRUE(startServer(limit));
    for (const auto& c : cases) {
        const auto accepted = std::chrono::steady_clock::now();
        const int fd = connectSocket(paths.socketPath);
        ASSERT_GE(fd, 0) << c.name;
        SocketOutcome outcome{"", false};
        for (std::size_t sent = 0; !outcome.closed && std::chrono::steady_clock::now() - accepted < 5s; ++sent) {
            if (!c.bytes.empty())
                send(fd, &c.bytes[std::min(sent, c.bytes.size() - 1)], 1, MSG_NOSIGNAL);
            const SocketOutcome part = readUntilClosed(fd, 150ms);
            outcome = SocketOutcome{outcome.bytes + part.bytes, part.closed};
        }
        const auto held = std::chrono::steady_clock::now() - accepted;
        close(fd);
        EXPECT_TRUE(outcome.closed) << c.name;
        EXPECT_EQ(outcome.bytes, c.answered ? "answer:SLOW" : "") << c.name;
        if (!c.answered) {
            EXPECT_GE(held, limit - 50ms) << c.name;
            EXPECT_LT(held, limit + 1500ms) << c.name;
        }
    }
    ASSERT_EQ(requests().size(), 1u);
}

TEST_F(IPCServerTest, ConnectionBeyondTheLimitIsClosedAtOnce)
{
    answer = [this](const IPCRequest& request) {
        release.wait();
        return "answer:" + request.text;
    };
    ASSERT_TRUE(startServer());

    const std::size_t limit = PosixIPCServer::kMaxSocketConnections;
    std::vector<std::string> answers(limit);
    for (std::size_t i = 0; i < limit; ++i)
        clients.emplace_back([this, &answers, i] {
            wxString received;
            wxString error;
            if (sendIPCRequestTo(paths.socketPath.c_str(), wxString::Format("R%zu", i), received, error))
                answers[i] = utf8(received);
        });
    ASSERT_TRUE(waitForRequests(limit));

    const auto before = std::chrono::steady_clock::now();
    const SocketOutcome refused = socketExchange(paths.socketPath, "EXTRA\x04", 2s);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.bytes, "");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

    release.open();
    for (auto& client : clients)
        client.join();
    clients.clear();
    for (std::size_t i = 0; i < limit; ++i)
        EXPECT_EQ(answers[i], "answer:R" + std::to_string(i));
    EXPECT_EQ(requests().size(), limit) << "the refused request never reached the processor";

    // The places are free again.
    wxString received;
    wxString error;
    ASSERT_TRUE(sendIPCRequestTo(paths.socketPath.c_str(), "AGAIN", received, error)) << error;
    EXPECT_EQ(received, "answer:AGAIN");
}

TEST_F(IPCServerTest, PeerOfAnotherUserIsNotPrivileged)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    ASSERT_EQ(chmod(directory.path.c_str(), 0755), 0);
    ASSERT_TRUE(startServer());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Plain system calls from here: this is a copy of a threaded process.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        const int fd = connectSocket(paths.socketPath);
        if (fd < 0)
            _exit(4);
        if (send(fd, "WHO\x04", 4, MSG_NOSIGNAL) != 4)
            _exit(5);
        char buffer[64];
        ssize_t total = 0;
        for (ssize_t got; (got = recv(fd, buffer + total, sizeof buffer - total, 0)) > 0;)
            total += got;
        _exit(total == 10 && std::memcmp(buffer, "answer:WHO", 10) == 0 ? 0 : 6);
    }
    int status = -1;
    if (!waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; })) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_FALSE(requests()[0].privileged);
}

namespace {

// Connections held by a child process running as `uid`: it connects `count` times without
// sending anything, tells how many the server kept open (a refused one is closed at once),
// and holds those until this object ends it.
class HeldConnections {
public:
    HeldConnections(const std::string& socketPath, uid_t uid, int count)
    {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return;
        child = fork();
        if (child == 0)
            holdAs(socketPath, uid, count, report[1]); // does not return
        close(report[1]);
        unsigned char reported = 0;
        if (child > 0 && read(report[0], &reported, 1) == 1)
            kept = reported;
        close(report[0]);
    }

    ~HeldConnections()
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }

    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    int kept = -1; // -1 when the child could not connect

private:
    // Plain system calls only: this is a copy of a threaded process.
    [[noreturn]] void holdAs(const std::string& socketPath, uid_t uid, int count, int report)
    {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(3);
        pollfd connections[32];
        for (int i = 0; i < count; ++i) {
            connections[i] = pollfd{connectSocket(socketPath), POLLIN, 0};
            if (connections[i].fd < 0)
                _exit(4);
        }
        // A refusal comes at once; half a second tells them from the kept ones.
        timespec start {};
        clock_gettime(CLOCK_MONOTONIC, &start);
        unsigned char open = static_cast<unsigned char>(count);
        for (int waited = 0; waited < 500 && open > 0;) {
            if (poll(connections, static_cast<nfds_t>(count), 500 - waited) > 0) {
                for (int i = 0; i < count; ++i) {
                    if (connections[i].revents != 0) {
                        connections[i].fd = -1;
                        --open;
                    }
                }
            }
            timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            waited = static_cast<int>((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        }
        if (write(report, &open, 1) != 1)
            _exit(5);
        for (;;)
            pause();
    }

    pid_t child = -1;
};

} // namespace

// Users other than root and the service's own hold at most 8 connections each and 24 of the
// 32 together, so that root is served whatever they hold; a place given up is free again.
TEST_F(IPCServerTest, EachUserHoldsAtMostItsShareAndRootIsAlwaysServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as other users";
    ASSERT_EQ(chmod(directory.path.c_str(), 0755), 0);
    ASSERT_TRUE(startServer());
    const struct {
        uid_t uid;
        int connections;
        int kept;
    } holders[] = {
        {65534, 9, 8}, // one user's share
        {65533, 8, 8},
        {65532, 8, 8},
        {65531, 1, 0}, // the others together have all but root's reserve
    };
    std::vector<std::unique_ptr<HeldConnections>> held;
    for (const auto& holder : holders) {
        held.push_back(std::make_unique<HeldConnections>(paths.socketPath, holder.uid, holder.connections));
        EXPECT_EQ(held.back()->kept, holder.kept) << "user " << holder.uid;
    }
    wxString received;
    wxString error;
    ASSERT_TRUE(sendIPCRequestTo(paths.socketPath.c_str(), "ROOT", received, error)) << error;
    EXPECT_EQ(received, "answer:ROOT");

    held.front().reset();
    EXPECT_TRUE(waitUntil([&] { return HeldConnections(paths.socketPath, 65531, 1).kept == 1; }));
    EXPECT_EQ(requests().size(), 1u);
}

namespace {

// Sockets open in this process: the server's listener, and one for each connection still
// served or held.
std::size_t openSockets()
{
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
        count += std::filesystem::read_symlink(it->path(), error).string().rfind("socket:", 0) == 0 ? 1 : 0;
    return count;
}

} // namespace

// While the process has no descriptor left every accept fails: one line tells of each run of
// failures, and the waiting client is served once descriptors are free again.
TEST_F(IPCServerTest, AcceptFailingForWantOfDescriptorsIsLoggedOncePerBurst)
{
    testsupport::CapturedLog log;
    ASSERT_TRUE(startServer());
    const std::string failed = "IPC Server accept AF_LOCAL socket failed, error 24";
    // The sanitizers check a type the first time they meet it, and that check needs
    // descriptors: the logging of a worker thread and its reading here meet theirs now.
    std::thread([] { QN_LOG_MESSAGE("Descriptors soon short, error %lu (%s)", 24ul, "Too many open files"); }).join();
    ASSERT_FALSE(log.containsPart(failed));
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (std::size_t burst = 1; burst <= 2; ++burst) {
        // No connection left that could end and give the accept a descriptor.
        ASSERT_TRUE(waitUntil([] { return openSockets() == 1; }));
        rlimit low = saved;
        low.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> fillers;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fillers.push_back(fd);
        // The client's socket takes the last descriptor, leaving none for the accept.
        close(fillers.back());
        fillers.pop_back();
        const int client = connectSocket(paths.socketPath);
        const bool sent = client >= 0 && send(client, "AGAIN\x04", 6, MSG_NOSIGNAL) == 6;
        const bool logged = waitUntil([&] { return log.containsPart(failed); });
        // A few more failed accepts, each after the listener's pause.
        std::this_thread::sleep_for(500ms);
        for (int fd : fillers)
            close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_TRUE(sent);
        EXPECT_TRUE(logged);
        const SocketOutcome served = readUntilClosed(client);
        close(client);
        EXPECT_EQ(served.bytes, "answer:AGAIN");
        std::size_t lines = 0;
        for (const auto& record : log.records())
            lines += record.text.Contains(failed) ? 1 : 0;
        EXPECT_EQ(lines, burst);
    }
}
