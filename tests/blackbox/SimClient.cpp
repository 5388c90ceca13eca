/*
 * Runs qnclient-sim for the black-box tests: each control command starts a short second process
 * with -t and takes what it prints, while SimClient owns the long-running client, started with its
 * configuration and log in the test's directory and ended with SIGTERM. Log checks re-read the log
 * file until the text appears.
 */
#include "SimClient.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

const std::string simClient = QNCLIENT_SIM_PATH;

} // namespace

RunResult controlResult(const std::string& command, const std::string& asUser)
{
    RunResult result = runProgram({simClient, "-t", command}, asUser);
    // Only one trailing line end is removed, so "OK\n" compares equal to "OK".
    if (!result.out.empty() && result.out.back() == '\n')
        result.out.pop_back();
    return result;
}

std::string control(const std::string& command)
{
    return controlResult(command).out;
}

void SimClient::start(const std::vector<std::string>& switches)
{
    std::vector<std::string> argv{simClient};
    argv.insert(argv.end(), switches.begin(), switches.end());
    argv.insert(argv.end(), {"-c", configFile(), "-l", logFile()});
    process = std::make_unique<ClientProcess>(argv);
}

void SimClient::stop()
{
    if (!process)
        return;
    process->signal(SIGTERM);
    EXPECT_EQ(process->waitExit(), 0) << log();
    process.reset();
}

std::optional<int> SimClient::waitExit(std::chrono::milliseconds timeout)
{
    // The process is released only once it has ended, so a client that times out stays owned and
    // the destructor's stop still ends it.
    const std::optional<int> status = process->waitExit(timeout);
    if (status)
        process.reset();
    return status;
}

bool SimClient::logged(const std::string& text, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return contains(log(), text); }, timeout);
}
