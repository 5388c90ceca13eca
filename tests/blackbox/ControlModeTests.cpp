// Control mode and the single-instance check, against a stand-in for a running client.
#include <gtest/gtest.h>

#include "support/ClientProcess.h"

namespace {
const std::string client = QNCLIENT_SIM_PATH;

std::function<std::string(const std::string&)> always(std::string answer)
{
    return [answer](const std::string&) { return answer; };
}
} // namespace

TEST(ControlMode, NoRunningClientPrintsConnectErrorAndExits2)
{
    RunResult result = runProgram({client, "-t", "LIST"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.out.find("IPC client AF_UNIX connect error "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Make sure the client is already running before calling the IPC\n"),
              std::string::npos);
}

TEST(ControlMode, ExitStatusAndOutputFollowTheAnswer)
{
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
    RunResult result = runProgram({client, "-t", "LIST", "-r", dir.file("answer.txt")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readFile(dir.file("answer.txt")), "FAILED: refused\n");
}

TEST(ControlMode, RedirectIntoMissingDirectoryLogsTheAnswerAndKeepsTheStatus)
{
    FakeControlSocket running(always("ERROR: Invalid address"));
    RunResult result = runProgram({client, "-t", "USE,x", "-r", "/tmp/no-such-dir/answer.txt"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("ERROR: Invalid address"), std::string::npos) << result.err;
}

TEST(SingleInstance, RunningServiceIsReportedAndTheSecondStartEnds)
{
    FakeControlSocket running(always("TRUE"));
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
