#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipc/IPCServerFixture.h"
#include "support/CapturedLog.h"

using namespace ipctest;

namespace {

std::size_t recordsWith(testsupport::CapturedLog& log, const wxString& part)
{
    std::size_t count = 0;
    for (const auto& record : log.records())
        count += record.text.Contains(part);
    return count;
}

} // namespace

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

// A read's lines are its requests, in order; what follows the last line end is dropped
// (logged once for a run of such reads) and never joins the next request.
TEST_F(IPCServerTest, EachPipeReadGivesItsLinesAndDropsWhatFollowsTheLast)
{
    const struct {
        const char* name;
        std::string written;
        std::vector<std::string> requests;
        const char* dropped; // the line that tells of the bytes dropped, if any
    } cases[] = {
        {"two lines", "LIST\nSHOW\r\n", {"LIST", "SHOW"}, nullptr},
        {"a line and a tail", "LIST\nSH", {"LIST"}, "IPC Server dropped 2 bytes after the last line end"},
        {"no line end", "SHOW", {}, "IPC Server dropped 4 bytes after the last line end"},
    };
    testsupport::CapturedLog log;
    ASSERT_TRUE(startServer());
    std::size_t served = 0;
    for (const auto& c : cases) {
        const int request = openRequestPipe(paths);
        ASSERT_GE(request, 0) << c.name;
        ASSERT_EQ(write(request, c.written.data(), c.written.size()), ssize_t(c.written.size())) << c.name;
        close(request);
        // Answers that follow each other closely may reach one reader as one stream.
        std::string expectedAnswers;
        for (const std::string& expected : c.requests)
            expectedAnswers += "answer:" + expected;
        std::string answers;
        while (answers.size() < expectedAnswers.size()) {
            const auto answer = readPipeAnswer(paths);
            if (!answer)
                break;
            answers += *answer;
        }
        EXPECT_EQ(answers, expectedAnswers) << c.name;
        // Written before the server has read the others, the next request would share their
        // read, as any two writers' bytes may.
        if (c.dropped != nullptr) {
            EXPECT_TRUE(waitUntil([&] { return recordsWith(log, c.dropped) == 1; })) << c.name;
        }
        EXPECT_EQ(pipeExchange(paths, "PING\n"), "answer:PING") << c.name;
        std::vector<std::string> seen;
        const auto taken = requests();
        for (std::size_t i = served; i < taken.size(); ++i)
            seen.push_back(utf8(taken[i].text));
        served = taken.size();
        std::vector<std::string> expected = c.requests;
        expected.push_back("PING");
        EXPECT_EQ(seen, expected) << c.name;
    }
    EXPECT_EQ(recordsWith(log, "IPC Server dropped"), 2u);
}

// A writer that trickles bytes without a line end cannot spoil the requests that others
// write in one write each, and its bytes are not logged one line each.
TEST_F(IPCServerTest, TricklingWriterJoinsNoOtherWritersRequest)
{
    testsupport::CapturedLog log;
    ASSERT_TRUE(startServer());
    std::atomic<bool> trickling{true};
    std::atomic<int> trickled{0};
    std::thread trickler([&] {
        sigset_t brokenPipe; // refused while the server answers: EPIPE, not the signal
        sigemptyset(&brokenPipe);
        sigaddset(&brokenPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
        const int fd = openRequestPipe(paths);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        while (trickling) {
            trickled += write(fd, "L", 1) == 1;
            std::this_thread::sleep_for(50ms);
        }
        close(fd);
    });
    int answered = 0;
    constexpr int kRequests = 10;
    for (int i = 0; i < kRequests; ++i) {
        std::this_thread::sleep_for(120ms); // a few bytes trickle in between
        answered += pipeExchange(paths, "VERSION\n") == "answer:VERSION";
    }
    trickling = false;
    trickler.join();
    EXPECT_GE(answered, kRequests - 1);
    EXPECT_GE(trickled, 2 * kRequests);
    EXPECT_LE(recordsWith(log, "IPC Server dropped"), std::size_t(kRequests + 1));
}

// Lines written in one write whose answers nobody reads hold the channel for one deadline in
// all, however many they are: the first answer waits for a reader until then, the others are
// dropped unprocessed with one line, and the next writer is answered.
TEST_F(IPCServerTest, UnreadAnswersOfOneReadHoldThePipeOneDeadlineInAll)
{
    constexpr auto kDeadline = 1000ms;
    testsupport::CapturedLog log;
    ASSERT_TRUE(startServer(kDeadline));
    std::string lines;
    for (int i = 0; i < 100; ++i)
        lines += "VERSION\n";
    const int request = openRequestPipe(paths);
    ASSERT_GE(request, 0);
    ASSERT_EQ(write(request, lines.data(), lines.size()), ssize_t(lines.size()));
    close(request);
    ASSERT_TRUE(waitForRequests(1));

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(pipeExchange(paths, "PING\n", 10s), "answer:PING");
    // Without the shared deadline the next writer would wait a deadline for each line.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3 * kDeadline);
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(utf8(requests().back().text), "PING");
    EXPECT_EQ(recordsWith(log, "IPC Server dropped 99 requests of a request pipe read"), 1u);
}

// The deadline runs from the read, over the processing too: requests that would be answered
// after it are dropped, though their reader waits.
TEST_F(IPCServerTest, RequestsOfOneReadAreDroppedOnceItsDeadlineHasPassed)
{
    constexpr auto kDeadline = 2000ms;
    answer = [](const IPCRequest& request) {
        std::this_thread::sleep_for(1200ms);
        return "answer:" + request.text;
    };
    testsupport::CapturedLog log;
    ASSERT_TRUE(startServer(kDeadline));
    const int request = openRequestPipe(paths);
    ASSERT_GE(request, 0);
    ASSERT_EQ(write(request, "A\nB\nC\nD\n", 8), 8);
    close(request);
    std::string answers;
    while (const auto answer = readPipeAnswer(paths, 3s))
        answers += *answer;
    EXPECT_EQ(answers, "answer:Aanswer:B");
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(recordsWith(log, "IPC Server dropped 2 requests of a request pipe read"), 1u);
}
