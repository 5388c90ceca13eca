#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "ipc/IPCServerFixture.h"
#include "support/CapturedLog.h"

using namespace ipctest;

TEST_F(IPCServerTest, PipeRequestIsOneLineAndItsAnswerIsExact)
{
    const struct {
        const char* name;
        std::string written;
        std::string request;
    } cases[] = {
        {"line", "LIST\n", "LIST"},
        {"line ending in CR LF", "CUSTOM COMMAND,USER,traceMsgs=on\r\n", "CUSTOM COMMAND,USER,traceMsgs=on"},
        {"only a line end", "\n", ""},
        {"CR inside a line", "A\rB\n", "A\rB"},
        {"no newline", "SHOW", "SHOW"},
        {"two lines", "LIST\nSHOW\n", "LIST"},
        {"longer than a line", std::string(2000, 'a') + "\n", std::string(1023, 'a')},
        {"longest line", std::string(1022, 'b') + "\n", std::string(1022, 'b')},
        {"UTF-8", "USE,h\xc3\xa9.1\n", "USE,h\xc3\xa9.1"},
        {"not UTF-8", "\xff\xfe\n", ""},
    };
    ASSERT_TRUE(startServer());
    std::size_t served = 0;
    for (const auto& c : cases) {
        // Each answer follows the previous request's, so what was cut off or dropped never
        // turns into a request of its own.
        const auto answer = pipeExchange(paths, c.written);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(*answer, "answer:" + c.request) << c.name;
        ASSERT_EQ(requests().size(), ++served) << c.name;
        EXPECT_EQ(utf8(requests().back().text), c.request) << c.name;
        EXPECT_FALSE(requests().back().privileged) << c.name;
    }
}

TEST_F(IPCServerTest, PipeAnswerLargerThanThePipeArrivesWhole)
{
    std::string big;
    for (int i = 0; big.size() < 300000; ++i)
        big += "line " + std::to_string(i) + " \xc3\xa9\n";
    answer = [&](const IPCRequest&) { return wxString::FromUTF8(big); };
    ASSERT_TRUE(startServer());
    const auto received = pipeExchange(paths, "LIST\n");
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, big);
}

// The tests keep the default action of SIGPIPE, so a server that wrote into a pipe whose
// reader has gone without guarding against it would end the whole test program here.
TEST_F(IPCServerTest, ReaderLeavingMidAnswerCostsOnlyThatAnswer)
{
    answer = [](const IPCRequest& request) {
        return request.text == "BIG\n" ? wxString(std::string(1 << 20, 'x')) : "answer:" + request.text;
    };
    ASSERT_TRUE(startServer());

    const int request = openRequestPipe(paths);
    ASSERT_GE(request, 0);
    ASSERT_EQ(write(request, "BIG\n", 4), 4);
    close(request);
    const int response = open(paths.responsePipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(response, 0);
    pollfd ready{response, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    char some[10];
    EXPECT_GT(read(response, some, sizeof some), 0);
    close(response);

    const auto next = pipeExchange(paths, "LIST\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, "answer:LIST");
}

// A writer that keeps sending must still end its line within the time of its first byte;
// the line is dropped then, not run, and the next writer's line is served.
TEST_F(IPCServerTest, PipeLineNotEndedInTimeIsDroppedWhileItsWriterStillSends)
{
    testsupport::CapturedLog log;
    const auto limit = 1000ms;
    ASSERT_TRUE(startServer(limit));
    const int trickler = openRequestPipe(paths);
    ASSERT_GE(trickler, 0);
    const auto first = std::chrono::steady_clock::now();
    // No gap reaches the limit, and the last byte comes well before it.
    for (char byte : std::string("EXI")) {
        ASSERT_EQ(write(trickler, &byte, 1), 1);
        std::this_thread::sleep_for(400ms);
    }
    const bool dropped = waitUntil([&] { return log.containsPart("IPC Server fgets failed, error 110"); });
    const auto held = std::chrono::steady_clock::now() - first;
    EXPECT_TRUE(dropped);
    EXPECT_LT(held, limit + 500ms) << "the last byte started no new time";

    const auto answer = pipeExchange(paths, "LIST\n");
    close(trickler);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "answer:LIST");
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].text, "LIST");
}
