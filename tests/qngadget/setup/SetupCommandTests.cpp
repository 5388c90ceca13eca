#include "qngadget/setup/SetupCommand.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

using Lines = std::vector<std::string>;

TEST(SetupCommand, OutputLinesAndExitCode)
{
    const auto result = runSetupCommand({"/bin/sh", "-c", "printf 'first\\n\\nthird line\\nlast'; exit 3"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, (Lines{"first", "", "third line", "last"}));

    const auto quiet = runSetupCommand({"true"});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_TRUE(quiet.output.empty());
}

// Arguments reach the program as they are, with no shell to split or expand them.
TEST(SetupCommand, ArgumentsAreNotInterpreted)
{
    const auto result = runSetupCommand({"printf", "%s|%s\\n", "a b", "$HOME;*"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, (Lines{"a b|$HOME;*"}));
}

TEST(SetupCommand, OnlyStandardOutputIsCaptured)
{
    const auto result = runSetupCommand({"/bin/sh", "-c", "echo out; echo err >&2"});
    EXPECT_EQ(result.output, (Lines{"out"}));
}

TEST(SetupCommand, LargeOutputDoesNotStall)
{
    const auto result = runSetupCommand({"seq", "1", "100000"});
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_EQ(result.output.size(), 100000u);
    EXPECT_EQ(result.output.back(), "100000");
}

TEST(SetupCommand, WorkingDirectoryOnlyWhenGiven)
{
    testsupport::TempDir dir;
    const auto there = runSetupCommand({"pwd"}, dir.path);
    EXPECT_EQ(there.output, (Lines{std::filesystem::canonical(dir.path).string()}));

    const auto here = runSetupCommand({"pwd"});
    EXPECT_EQ(here.output, (Lines{std::filesystem::current_path().string()}));
}

TEST(SetupCommand, UnstartableOrSignalledIsMinusOne)
{
    testsupport::TempDir dir;
    EXPECT_EQ(runSetupCommand({"no-such-program-qn"}).exitCode, -1);
    EXPECT_EQ(runSetupCommand({}).exitCode, -1);
    // A start that fails in the child (no such program file, no such working directory): the
    // kernel's spawn reports it, a spawn emulated by fork (user-mode emulation) only through
    // the exit code 127, as a shell would.
    EXPECT_THAT(runSetupCommand({dir.file("absent")}).exitCode, testing::AnyOf(-1, 127));
    EXPECT_THAT(runSetupCommand({"pwd"}, dir.file("absent")).exitCode, testing::AnyOf(-1, 127));
    EXPECT_EQ(runSetupCommand({"/bin/sh", "-c", "kill -TERM $$"}).exitCode, -1);
}

// The set-up runs as root: a program of the caller's PATH must not stand in for the system's.
TEST(SetupCommand, PathDoesNotChooseTheProgram)
{
    testsupport::TempDir dir;
    const std::string impostor = dir.file("true");
    std::ofstream(impostor) << "#!/bin/sh\necho impostor\nexit 7\n";
    chmod(impostor.c_str(), 0755);
    const std::string previous = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir.path.c_str(), 1);
    const auto result = runSetupCommand({"true"});
    setenv("PATH", previous.c_str(), 1);

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.output.empty());
}

// The client ignores SIGPIPE and blocks the signals its threads wait for; a command starts
// as a fresh program does.
TEST(SetupCommand, DefaultSignalHandlingAndNoBlockedSignals)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousPipe;
    sigaction(SIGPIPE, &ignore, &previousPipe);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);

    const auto result = runSetupCommand({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});

    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(SIGPIPE, &previousPipe, nullptr);
    ASSERT_EQ(result.output.size(), 2u);
    EXPECT_EQ(result.output[0], "SigBlk:\t0000000000000000");
    // The C library's spawn leaves its own internal signals (32 and up) ignored; a program
    // that uses them sets them up itself.
    const unsigned long long ignored = std::stoull(result.output[1].substr(result.output[1].find('\t') + 1), nullptr, 16);
    EXPECT_EQ(ignored & ((1ull << 31) - 1), 0u) << result.output[1];
}

} // namespace
