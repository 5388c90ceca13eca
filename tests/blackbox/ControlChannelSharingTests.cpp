// No local user keeps the others out of the running client's control channel: not by holding
// socket connections, not by trickling into the request pipe, and not by adding servers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <thread>

#include "BlackBoxTest.h"
#include "ControlChannel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHolderConnections = 32;

int millisecondsSince(const timespec& start)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int>((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
}

// 32 connections to the control socket held by a child process running as user 65534: silent,
// or sending one byte to each every second and never the end of a request. The child tells
// how long each connection lasted once the client has closed them all, or after 25 seconds.
class SocketHolders {
public:
    explicit SocketHolders(bool trickle)
    {
        if (pipe2(report, O_CLOEXEC) != 0)
            return;
        child = fork();
        if (child == 0)
            hold(trickle); // does not return
        close(report[1]);
        char ready = 0;
        pollfd readable{report[0], POLLIN, 0};
        connected = child > 0 && poll(&readable, 1, 10000) == 1 && read(report[0], &ready, 1) == 1;
    }

    ~SocketHolders()
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(report[0]);
    }

    SocketHolders(const SocketHolders&) = delete;
    SocketHolders& operator=(const SocketHolders&) = delete;

    // Milliseconds from each connect to its close, -1 for one still open at the end.
    std::array<std::int32_t, kHolderConnections> lifetimes()
    {
        std::array<std::int32_t, kHolderConnections> lasted{};
        lasted.fill(-2);
        std::size_t got = 0;
        auto* bytes = reinterpret_cast<char*>(lasted.data());
        for (ssize_t n; got < sizeof lasted && (n = read(report[0], bytes + got, sizeof lasted - got)) > 0;)
            got += static_cast<std::size_t>(n);
        return lasted;
    }

    bool connected = false;

private:
    // Plain system calls only: this is a copy of a threaded process.
    [[noreturn]] void hold(bool trickle)
    {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        kSocketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        std::array<pollfd, kHolderConnections> connections{};
        std::array<std::int32_t, kHolderConnections> lasted{};
        timespec start {};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (pollfd& connection : connections) {
            connection = pollfd{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), POLLIN, 0};
            if (connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                _exit(3);
        }
        lasted.fill(-1);
        if (write(report[1], "R", 1) != 1)
            _exit(4);
        int open = kHolderConnections;
        for (int second = 0; open > 0 && millisecondsSince(start) < 25000; ++second) {
            if (trickle) {
                for (const pollfd& connection : connections)
                    send(connection.fd, "L", 1, MSG_NOSIGNAL);
            }
            while (open > 0 && millisecondsSince(start) < (second + 1) * 1000) {
                if (poll(connections.data(), connections.size(), 100) <= 0)
                    continue;
                for (std::size_t i = 0; i < connections.size(); ++i) {
                    if (connections[i].revents == 0)
                        continue;
                    lasted[i] = millisecondsSince(start);
                    connections[i].fd = -connections[i].fd - 1; // poll skips it from now on
                    --open;
                }
            }
        }
        if (write(report[1], lasted.data(), sizeof lasted) != sizeof lasted)
            _exit(5);
        _exit(0);
    }

    pid_t child = -1;
    int report[2] = {-1, -1};
};

class ControlChannelSharing : public BlackBoxTest {
protected:
    void startClient()
    {
        client.start();
        ASSERT_TRUE(client.logged(kControlReady)) << client.log();
        // The socket is bound on a thread of its own, maybe after that line.
        ASSERT_TRUE(waitUntil([] { return rawSocketRequest("VERSION", true) == "6.0.2"; })) << client.log();
    }
};

struct HolderCase {
    const char* name;
    bool trickle;
};

class HeldSocket : public ControlChannelSharing, public testing::WithParamInterface<HolderCase> {};

} // namespace

// User 65534 holds 8 of its 32 connections until the time of a request has passed since
// their accept, however it trickles; root is answered at once meanwhile, and root's EXIT
// ends the client while they hold.
TEST_P(HeldSocket, RootIsAnsweredAtOnceAndAHeldConnectionLastsTheRequestTimeAtMost)
{
    startClient();
    {
        SocketHolders holders(GetParam().trickle);
        ASSERT_TRUE(holders.connected);
        const auto asked = Clock::now();
        EXPECT_EQ(rawSocketRequest("VERSION", true), "6.0.2");
        EXPECT_LT(Clock::now() - asked, 2s);
        const auto lasted = holders.lifetimes();
        const auto kept = std::count_if(lasted.begin(), lasted.end(), [](std::int32_t ms) { return ms >= 1000; });
        EXPECT_EQ(kept, 8) << "one user's share of the connections";
        for (const std::int32_t ms : lasted) {
            EXPECT_NE(ms, -1) << "still open after 25 s";
            EXPECT_LT(ms, 11500) << "held longer than the time of a request";
        }
    }
    SocketHolders holders(GetParam().trickle);
    ASSERT_TRUE(holders.connected);
    EXPECT_EQ(rawSocketRequest("EXIT", true), "OK");
    EXPECT_EQ(client.waitExit(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(ControlChannelSharing, HeldSocket,
                         testing::Values(HolderCase{"Trickling", true}, HolderCase{"Silent", false}),
                         [](const testing::TestParamInfo<HolderCase>& info) { return std::string(info.param.name); });

// User 65534 writing "L" into the request pipe every 0.2 s, never a line end, in a child
// process; ended with the object.
class PipeTrickler {
public:
    PipeTrickler()
    {
        child = fork();
        if (child != 0)
            return;
        signal(SIGPIPE, SIG_IGN); // refused while the client answers another: EPIPE
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        const timespec pause{0, 200 * 1000 * 1000};
        int fd = -1;
        while ((fd = open(kRequestPipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
            nanosleep(&pause, nullptr); // no reader this moment
        for (;;) {
            [[maybe_unused]] const ssize_t sent = write(fd, "L", 1);
            nanosleep(&pause, nullptr);
        }
    }
    ~PipeTrickler()
    {
        if (child <= 0)
            return;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    PipeTrickler(const PipeTrickler&) = delete;
    PipeTrickler& operator=(const PipeTrickler&) = delete;

private:
    pid_t child = -1;
};

// The trickled bytes never join root's requests, each written in one write, and a pipe EXIT
// still ends the client.
TEST_F(ControlChannelSharing, ATricklingPipeWriterSpoilsNoOtherWritersRequest)
{
    startClient();
    PipeTrickler trickler;
    ASSERT_TRUE(client.logged("IPC Server dropped 1 bytes after the last line end", 5s)) << client.log();
    constexpr int kRequests = 10;
    int answered = 0;
    for (int i = 0; i < kRequests; ++i) {
        answered += pipeRequest("VERSION\n") == "6.0.2";
        std::this_thread::sleep_for(300ms); // a byte or two trickles in between
    }
    EXPECT_GE(answered, kRequests - 1) << client.log();
    EXPECT_EQ(pipeRequest("EXIT\n"), "OK");
    EXPECT_EQ(client.waitExit(30s), 0) << client.log();
}

// User 65534 writes 100 requests into the request pipe in one write and never reads an
// answer: they hold the pipe one deadline of 10 s in all, not 10 s each, so root's pipe
// requests are answered within 15 s of that write and its pipe EXIT still ends the client.
// Root's first request may join the user's read (and take the answer of its first line);
// the second one then waits for the rest to be dropped.
TEST_F(ControlChannelSharing, UnreadPipeAnswersHoldThePipeTenSecondsInAll)
{
    startClient();
    std::string lines;
    for (int i = 0; i < 100; ++i)
        lines += "VERSION\n";
    const auto written = Clock::now();
    const pid_t writer = fork();
    if (writer == 0) {
        alarm(20); // a copy of a threaded process: plain system calls only, and an end
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        const int fd = open(kRequestPipe.c_str(), O_WRONLY | O_CLOEXEC);
        _exit(fd >= 0 && write(fd, lines.data(), lines.size()) == ssize_t(lines.size()) ? 0 : 2);
    }
    int status = -1;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(pipeRequest("VERSION\n"), "6.0.2");
    EXPECT_EQ(pipeRequest("VERSION\n"), "6.0.2");
    EXPECT_LT(Clock::now() - written, 15s) << client.log();
    EXPECT_TRUE(client.logged("requests of a request pipe read: their answers were not taken", 5s)) << client.log();
    EXPECT_EQ(pipeRequest("EXIT\n"), "OK");
    EXPECT_EQ(client.waitExit(30s), 0) << client.log();
}

// 100 adds by an ordinary user, all of servers that answer: 64 are kept, the rest refused,
// and the client stays within its descriptors and answers root.
TEST_F(ControlChannelSharing, ConfiguredServersStopAtSixtyFour)
{
    const int port = startListeningFakeServer({"--tcp-port", "0", "--address", "0.0.0.0", "--name", "Hub"});
    ASSERT_NE(port, 0);
    startClient();
    const std::size_t descriptorsBefore = descriptorsOf(client.pid());
    std::vector<std::string> adds;
    for (int host = 1; host <= 100; ++host)
        adds.push_back("MANUAL HUB ADD,127.0.0." + std::to_string(host) + ":" + std::to_string(port));
    const auto answers = answersAsNobody(adds);
    ASSERT_TRUE(answers);
    ASSERT_EQ(answers->size(), adds.size());
    for (std::size_t i = 0; i < answers->size(); ++i)
        EXPECT_EQ((*answers)[i], i < 64 ? "OK" : "FAILED: Too many configured servers (at most 64)") << adds[i];

    const std::string list = control("CONFIG_READ_STRING,/Settings/ManualHubs");
    EXPECT_EQ(std::count(list.begin(), list.end(), ',') + 1, 64) << list;
    EXPECT_FALSE(contains(list, "127.0.0.65:")) << list;
    const auto asked = Clock::now();
    EXPECT_EQ(rawSocketRequest("VERSION", true), "6.0.2");
    EXPECT_LT(Clock::now() - asked, 2s);
    // One connection for each configured server, and a few more for the control channel.
    EXPECT_TRUE(waitUntil([&] { return descriptorsOf(client.pid()) >= descriptorsBefore + 64; }, 20s));
    EXPECT_LE(descriptorsOf(client.pid()), descriptorsBefore + 64 + 8) << "from " << descriptorsBefore;
}
