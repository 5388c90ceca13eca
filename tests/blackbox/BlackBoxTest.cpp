/*
 * Runs the processes of a black-box test beside the client and stops them in TearDown, the client
 * first. Fake servers are started from a binary path fixed at build time, with the test's
 * arguments after it. A listening fake server is waited on until it prints its port, and the host
 * report reaches children through the environment.
 */
#include "BlackBoxTest.h"

#include <csignal>
#include <cstdlib>

namespace {

const std::string fakeServer = FAKESERVER_PATH;

} // namespace

void BlackBoxTest::TearDown()
{
    client.stop();
    // Newest first, each waited for before the next is signalled.
    for (auto peer = peers.rbegin(); peer != peers.rend(); ++peer) {
        (*peer)->signal(SIGTERM);
        (*peer)->waitExit();
    }
}

ClientProcess& BlackBoxTest::startPeer(const std::vector<std::string>& argv)
{
    peers.push_back(std::make_unique<ClientProcess>(argv));
    return *peers.back();
}

ClientProcess& BlackBoxTest::startFakeServer(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{fakeServer};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return startPeer(argv);
}

int BlackBoxTest::startListeningFakeServer(const std::vector<std::string>& arguments, const std::string& kind)
{
    const ClientProcess& server = startFakeServer(arguments);
    EXPECT_TRUE(waitUntil([&] { return printedPort(server, kind) != 0; })) << server.err();
    // Returns 0 if no port was printed in time, after the failure above is recorded.
    return printedPort(server, kind);
}

void BlackBoxTest::reportHost() const
{
    // Overwrites any earlier report.
    setenv("QNCLIENT_SIM_HOST_REPORT", report().c_str(), 1);
}
