#include "SimClient.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>

namespace {

const std::string simClient = QNCLIENT_SIM_PATH;

} // namespace

RunResult controlResult(const std::string& command, const std::string& asUser)
{
    RunResult result = runProgram({simClient, "-t", command}, asUser);
    if (!result.out.empty() && result.out.back() == '\n')
        result.out.pop_back();
    return result;
}

std::string control(const std::string& command)
{
    return controlResult(command).out;
}

std::optional<std::string> socketControl(const std::string& command)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/tmp/qnclient_ipc/socket", sizeof address.sun_path - 1);
    const std::string framed = command + '\x04'; // the end of a request
    std::optional<std::string> answer;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) == ssize_t(framed.size())) {
        char buffer[512];
        ssize_t got = 0;
        answer.emplace();
        while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer->append(buffer, std::size_t(got));
        if (got < 0)
            answer.reset();
    }
    close(fd);
    return answer;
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
    const std::optional<int> status = process->waitExit(timeout);
    if (status)
        process.reset();
    return status;
}

bool SimClient::logged(const std::string& text, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return contains(log(), text); }, timeout);
}
