// The client given a configured server logs in to the fake server over TCP and over TLS,
// keeps pinging it, and closes the connection when it ends.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "support/ClientProcess.h"

namespace {

using namespace std::chrono_literals;

const std::string simClient = QNCLIENT_SIM_PATH;
const std::string fakeServer = FAKESERVER_PATH;

struct Case {
    const char* name;
    bool tls;
};

class ServerLogin : public testing::TestWithParam<Case> {};

} // namespace

TEST_P(ServerLogin, LogsInPingsAndClosesOnSigterm)
{
    const bool tls = GetParam().tls;
    TempDir dir;
    std::vector<std::string> serverArgs{fakeServer, "--tcp-port", "0", "--name", "Bench Hub",
                                        "--serial", "FAKE-1", "--messages", dir.file("messages")};
    if (tls) {
        // The TLS library matches a dialled address against the common name, not against IP
        // entries.
        ASSERT_TRUE(makeCertificates(dir, "127.0.0.1"));
        serverArgs.insert(serverArgs.end(), {"--tls-port", "0", "--cert", dir.file("server.pem"), "--key",
                                             dir.file("server.key")});
    }
    ClientProcess server(serverArgs);
    const std::string kind = tls ? "tls" : "tcp";
    ASSERT_TRUE(waitUntil([&] { return printedPort(server, kind) != 0; })) << server.err();
    const int port = printedPort(server, kind);

    std::string config = "[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) + "\n[General]\n";
    if (tls)
        config += "SSLPort=" + std::to_string(port) + "\nSSLCAFile=" + dir.file("ca.pem") + "\n";
    writeFile(dir.file("client.ini"), config);

    const std::string log = dir.file("client.log");
    ClientProcess client({simClient, "-e", "-c", dir.file("client.ini"), "-l", log});
    // Logged in (the client is ready once it has accepted the hello), then at least two
    // pings three seconds apart: a loaded machine may need much of the wait for the start-up.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string messages = readFile(dir.file("messages"));
            return contains(messages, "type 0 ") && contains(messages, "type 9 ") &&
                   contains(messages, "type 10 ") && std::count(messages.begin(), messages.end(), '\n') >= 4;
        },
        30s))
        << readFile(dir.file("messages")) << readFile(log);

    client.signal(SIGTERM);
    EXPECT_EQ(client.waitExit(), 0);
    EXPECT_FALSE(contains(readFile(log), "ERROR :")) << readFile(log);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0) << server.err();
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerLogin, testing::Values(Case{"Tcp", false}, Case{"Tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });
