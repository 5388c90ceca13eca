#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipc/ControlClient.h"
#include "ipc/IPCServerFixture.h"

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

TEST_F(IPCServerTest, SilentConnectionIsClosedAfterTheIdleTime)
{
    ASSERT_TRUE(startServer(300ms));

    const auto before = std::chrono::steady_clock::now();
    const int silent = connectSocket(paths.socketPath);
    ASSERT_GE(silent, 0);
    const SocketOutcome outcome = readUntilClosed(silent);
    const auto waited = std::chrono::steady_clock::now() - before;
    close(silent);
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.bytes, "");
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);

    // The idle time counts silence, not the whole request.
    const int slow = connectSocket(paths.socketPath);
    ASSERT_GE(slow, 0);
    for (char byte : std::string("SLOW LIST")) {
        ASSERT_EQ(send(slow, &byte, 1, MSG_NOSIGNAL), 1);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(send(slow, "\x04", 1, MSG_NOSIGNAL), 1);
    const SocketOutcome served = readUntilClosed(slow);
    close(slow);
    EXPECT_EQ(served.bytes, "answer:SLOW LIST");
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
    ASSERT_TRUE(waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_FALSE(requests()[0].privileged);
}
