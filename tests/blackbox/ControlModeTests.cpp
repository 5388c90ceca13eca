// Control mode and the single-instance check, against a stand-in for a running client.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>

#include "support/ClientProcess.h"

namespace {
// The simulator binary doubles as argv[0] for every run and as the path printed in the service
// hint checked further down.
const std::string client = QNCLIENT_SIM_PATH;

// A running client that takes a request and never answers, until the test ends.
struct SilentClient {
    // Members are destroyed after this body runs, so the flag is set while the socket still exists
    // and its blocked handler can return.
    ~SilentClient() { *letGo = true; }

    // Declared before `socket` so it is built first; the handler holds its own copy of the shared
    // pointer.
    std::shared_ptr<std::atomic<bool>> letGo = std::make_shared<std::atomic<bool>>(false);
    // The handler polls every 50 ms and only then answers with an empty string.
    FakeControlSocket socket{[letGo = letGo](const std::string&) {
        while (!*letGo)
            std::this_thread::sleep_for(50ms);
        return std::string();
    }};
};

// The handler ignores the request text and returns the same answer for every request.
std::function<std::string(const std::string&)> always(std::string answer)
{
    return [answer](const std::string&) { return answer; };
}
} // namespace

TEST(ControlMode, NoRunningClientPrintsConnectErrorAndExits2)
{
    // No fake socket exists here, so the connect fails.
    RunResult result = runProgram({client, "-t", "LIST"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.out.find("IPC client AF_UNIX connect error "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Make sure the client is already running before calling the IPC\n"),
              std::string::npos);
}

TEST(ControlMode, ExitStatusAndOutputFollowTheAnswer)
{
    // The status comes from how the answer starts: FAILED gives 1, ERROR gives 2, anything else
    // (even empty) gives 0; FAILED or ERROR later in the text does not count.
    const struct {
        std::string answer;
        int status;
    } cases[] = {
        {"OK", 0},
        {"", 0},
        {"FAILED: API Timeout 3 sec", 1},
        {"ERROR: Unknown command", 2},
        {"Server one\n  device FAILED ERROR", 0},
        // 511 bytes put the two-byte character across the first receive block.
        {std::string(511, 'x') + "\xc3\xa9" + std::string(600, 'y'), 0},
    };
    for (const auto& c : cases) {
        FakeControlSocket running(always(c.answer));
        // The spaces around the request are kept; the fake socket must see it verbatim.
        RunResult result = runProgram({client, "-t", " USE,host.1 "});
        EXPECT_EQ(result.status, c.status) << c.answer;
        EXPECT_EQ(result.out, c.answer + "\n");
        EXPECT_EQ(running.requests(), std::vector<std::string>{" USE,host.1 "});
    }
}

TEST(ControlMode, RedirectWritesTheAnswerToTheFile)
{
    FakeControlSocket running(always("FAILED: refused"));
    TempDir dir;
    // With -r, stdout stays empty, the file gets the answer plus a newline, and the status still
    // follows the answer.
    RunResult result = runProgram({client, "-t", "LIST", "-r", dir.file("answer.txt")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readFile(dir.file("answer.txt")), "FAILED: refused\n");
}

TEST(ControlMode, RedirectIntoMissingDirectoryLogsTheAnswerAndKeepsTheStatus)
{
    FakeControlSocket running(always("ERROR: Invalid address"));
    // The file cannot be created, so the answer goes to stderr while ERROR still yields status 2.
    RunResult result = runProgram({client, "-t", "USE,x", "-r", "/tmp/no-such-dir/answer.txt"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("ERROR: Invalid address"), std::string::npos) << result.err;
}

// Control mode is an ordinary command-line tool: SIGTERM ends it, and it does not wait for
// an answer for ever.
TEST(ControlMode, AnAnswerThatNeverComesEndsOnSigtermOrAfter30Seconds)
{
    SilentClient running;
    ClientProcess ended({client, "-t", "LIST"});
    // Waits until the request has arrived, so SIGTERM lands while the tool waits for an answer.
    ASSERT_TRUE(waitUntil([&] { return running.socket.requests().size() == 1; }));
    ended.signal(SIGTERM);
    // A death by signal reads as 128 + 15 = 143.
    EXPECT_EQ(ended.waitExit(5s), 128 + SIGTERM);

    const auto start = std::chrono::steady_clock::now();
    // Left alone, the second run must hit its 30-second read limit: the 30-40 s window allows for
    // start-up, and the status is 2.
    ClientProcess waiting({client, "-t", "LIST"});
    EXPECT_EQ(waiting.waitExit(45s), 2);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 30s);
    EXPECT_LT(took, 40s);
    EXPECT_EQ(waiting.out(), "IPC AF_UNIX client read error: no answer within 30 seconds\n");
}

TEST(SingleInstance, RunningServiceIsReportedAndTheSecondStartEnds)
{
    FakeControlSocket running(always("TRUE"));
    // With a client already listening, -e asks IS SERVICE; TRUE only prints the hint.
    RunResult result = runProgram({client, "-e"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Quorlan Client is currently running as a service, run:\n\n" + client +
                              " -t \"HELP\"\n\non the command line for help.\n");
    EXPECT_EQ(running.requests(), std::vector<std::string>{"IS SERVICE"});
}

TEST(SingleInstance, RunningForegroundClientIsAskedToShowItself)
{
    FakeControlSocket running(always("FALSE"));
    RunResult result = runProgram({client, "-e"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    // FALSE makes the second start send SHOW as well.
    EXPECT_EQ(running.requests(), (std::vector<std::string>{"IS SERVICE", "SHOW"}));
}

TEST(SingleInstance, SecondDaemonOnlyLogsAndLeavesNoPidFile)
{
    FakeControlSocket running(always("TRUE"));
    RunResult result = runProgram({client, "-n", "-e"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("An instance of Quorlan Client service is already running!"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fileExists("/run/qnclient-sim.pid"));
}
