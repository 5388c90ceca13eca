// A line that a worker thread of the client logs is in the log file at once, while the main
// thread has nothing to do, stamped with the time it was logged.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "BlackBoxTest.h"

namespace {

using Clock = std::chrono::system_clock;

// Connects to the client's listener on `port` and closes again; the moment of the close.
Clock::time_point connectAndClose(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::this_thread::sleep_for(200ms); // the client has taken the connection
    const Clock::time_point closed = Clock::now();
    close(fd);
    return closed;
}

// The local time of a log line's stamp ("2026-07-29 08:47:28 ...").
Clock::time_point stampOf(const std::string& line)
{
    std::tm local{};
    local.tm_isdst = -1;
    if (strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &local) == nullptr)
        return {};
    return Clock::from_time_t(std::mktime(&local));
}

std::string lineWith(const std::string& text, const std::string& part)
{
    const std::size_t at = text.find(part);
    if (at == std::string::npos)
        return "";
    const std::size_t begin = text.rfind('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, at - (begin == std::string::npos ? 0 : begin + 1));
}

} // namespace

TEST_F(BlackBoxTest, AWorkerThreadsLineIsInTheLogWithinASecondStampedWhenLogged)
{
    const int port = freeLoopbackPort();
    writeFile(client.configFile(), "[General]\nReverseLookup=1\nReverseLookupPort=" + std::to_string(port) + "\n");
    client.start();
    ASSERT_TRUE(client.logged("ReverseLookupService listening on port " + std::to_string(port))) << client.log();

    const std::string gone = "Connection 1 remotely disconnected";
    const Clock::time_point closed = connectAndClose(port);
    ASSERT_TRUE(client.logged(gone, 1s)) << "not within a second of the close:\n" << client.log();
    const Clock::time_point stamp = stampOf(lineWith(client.log(), gone));
    EXPECT_LE(std::chrono::abs(stamp - closed), 2s) << client.log();
}
